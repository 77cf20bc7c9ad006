/*
 * veltctl - stores a file as one BLOB through libvelt64.so, or reads a BLOB
 * (or a range of it) back into a file, and prints the library's statistics
 * and the throughput. The way to try and time the block-transfer library
 * without the plugin.
 *
 *   veltctl [--host H] [--port P] [--mode none|aes128|aes256] [--pass TEXT]
 *           [--profile TEXT] [--chunk BYTES] [--read-ahead] [--json]
 *           store FILE | retrieve TAG FILE [OFFSET [LENGTH]]
 *
 * Exit status: 0 success, 1 a library failure (code and text on standard
 * error), 2 a bad command line or an unusable file.
 */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "velt2.h"

namespace {

// Defaults apply when an option is not given. chunk is 4 << 20 = 4194304 bytes, the size of each
// buffer passed to the library.
struct opts_t {
    std::string host = "127.0.0.2";
    uint32_t port = VELT2_DEFAULT_PORT;
    std::string mode = "none";
    std::string pass = "mirabelo";
    std::string profile;
    size_t chunk = 4u << 20;
    bool read_ahead = false;
    bool json = false;
};

/* Prints a failure and returns 1. */
int fail(const char *what, uint32_t rc, char *err)
{
    // Prints the code in eight hex digits, the library's text for it, then the detail string if
    // there is one.
    fprintf(stderr, "veltctl: %s: 0x%08X [%s]: %s\n", what, rc, velt2_strerror(rc),
            err != nullptr ? err : "");
    // The detail string is handed back to the library here, so a caller must not use err after
    // calling fail.
    velt2_free_error_string(err);
    return 1;
}

/* Connection, session; released in reverse order. */
struct conn_t {
    velt2_credential_t cred = nullptr;
    velt2_handle_t h = nullptr;
    velt2_session_t s = nullptr;
    // Each member is non-null only once it was created, so after a partial open the destructor
    // releases exactly what exists. It releases in reverse order: session (finished first), handle
    // (disconnected first), credential.
    ~conn_t()
    {
        if (s != nullptr) {
            velt2_session_finish(s, 0, nullptr);
            velt2_session_destroy(s, 0, nullptr);
        }
        if (h != nullptr) {
            velt2_disconnect(h, nullptr);
            velt2_handle_destroy(h, nullptr);
        }
        if (cred != nullptr)
            velt2_credential_destroy(cred, nullptr);
    }
    int open(const opts_t &o)
    {
        // Any mode other than the two AES names maps to none, although the command line admits
        // only none, aes128 and aes256.
        uint32_t mode = o.mode == "aes128"   ? VELT2_MODE_AES128
                        : o.mode == "aes256" ? VELT2_MODE_AES256
                                             : VELT2_MODE_NONE;
        // Without --profile, the profile name depends on whether the mode encrypts.
        std::string profile = o.profile.empty() ? (mode == VELT2_MODE_NONE ? "ost-no-encrypt" : "ost")
                                                : o.profile;
        char *err = nullptr;
        uint32_t rc = velt2_credential_create_password(mode, o.pass.c_str(), 0, &cred, &err);
        // Each step returns 1 on failure and leaves what was already created to the destructor.
        if (rc != 0)
            return fail("credential", rc, err);
        rc = velt2_handle_create_remote_with_credential(o.host.c_str(), o.port, 60, profile.c_str(),
                                                        cred, 0, &h, &err);
        if (rc != 0)
            return fail("handle", rc, err);
        if ((rc = velt2_connect(h, VELT2_CONNECT_PLUGIN_SIDE, &err)) != 0)
            return fail("connect", rc, err);
        if ((rc = velt2_open(h, &err)) != 0)
            return fail("open", rc, err);
        if ((rc = velt2_session_create(h, 0, &s, &err)) != 0)
            return fail("session", rc, err);
        if ((rc = velt2_session_start(s, 0, &err)) != 0)
            return fail("session start", rc, err);
        return 0;
    }
};

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

/* Stores the file's bytes (rest of the store path after the store starts). */
int store_file(const opts_t &o, velt2_store_t st, FILE *f, uint8_t *tag)
{
    // One buffer of --chunk bytes is reused for every read.
    std::vector<uint8_t> buf(o.chunk);
    char *err = nullptr;
    for (;;) {
        // fread returns 0 both at end of file and on a read error; ferror below tells them apart.
        size_t n = fread(buf.data(), 1, buf.size(), f);
        if (n == 0)
            break;
        // A library buffer is made for each chunk, wrapped around the first n bytes of buf, and
        // destroyed right after the store call whichever step failed.
        velt2_buffer_t b = nullptr;
        uint32_t rc = velt2_buffer_create(0, &b, &err);
        if (rc == 0)
            rc = velt2_buffer_attach_memory(b, buf.data(), n, 0, &err);
        if (rc == 0)
            rc = velt2_store_buffer(st, b, n, 0, &err);
        velt2_buffer_destroy(b, 0, nullptr);
        if (rc != 0)
            return fail("store", rc, err);
    }
    // A read error is a file problem, so it gives status 2 rather than 1.
    if (ferror(f)) {
        fprintf(stderr, "veltctl: read error\n");
        return 2;
    }
    // The tag is requested only after every byte was stored; retrieve later names the BLOB by it.
    uint32_t rc = velt2_store_tag(st, 0, tag, &err);
    return rc != 0 ? fail("tag", rc, err) : 0;
}

int do_store(const opts_t &o, const std::string &path)
{
    // "-" means standard input, which is never closed here.
    FILE *f = path == "-" ? stdin : fopen(path.c_str(), "rb");
    // The file is opened before connecting, so an unusable file ends with status 2 without
    // contacting the service.
    if (f == nullptr) {
        fprintf(stderr, "veltctl: cannot open %s: %s\n", path.c_str(), strerror(errno));
        return 2;
    }
    conn_t c;
    int rc = c.open(o);
    velt2_store_t st = nullptr;
    char *err = nullptr;
    // Timing starts after the connection, covering store creation, the data and the tag.
    auto t0 = std::chrono::steady_clock::now();
    uint8_t tag[VELT2_TAG_BUFFER_MAX] = {};
    if (rc == 0) {
        uint32_t r = velt2_store_create(c.s, 0, &st, &err);
        if (r == 0)
            r = velt2_store_start(st, VELT2_STORE_FLAGS | 1, &err);
        rc = r != 0 ? fail("store start", r, err) : store_file(o, st, f, tag);
    }
    double secs = seconds_since(t0);
    if (f != stdin)
        fclose(f);
    // On failure the store is destroyed without finish and no statistics are printed; conn_t's
    // destructor then closes the session.
    if (rc != 0) {
        if (st != nullptr)
            velt2_store_destroy(st, 0, nullptr);
        return rc;
    }
    velt2_link_statistics_t l = {};
    velt2_operation_statistics_t p = {};
    // Statistics are read before finish and destroy, while st is still valid.
    velt2_store_get_link_statistics(st, 0, &l, nullptr);
    velt2_store_get_operation_statistics(st, 0, &p, nullptr);
    velt2_store_finish(st, 0, nullptr);
    velt2_store_destroy(st, 0, nullptr);
    char text[2 * VELT2_TAG_MAX + 1];
    velt2_tag_to_ascii(tag, text, sizeof text, nullptr);
    // Example: input 1000 and unique_compressed 250 print "reduction 4.00 : 1". With no compressed
    // bytes, or zero elapsed seconds, 0 is printed instead of dividing.
    double mib = (double)l.virtual_tx / 1048576.0;
    double ratio = p.unique_compressed > 0 ? (double)p.input / (double)p.unique_compressed : 0;
    if (o.json)
        printf("{\"tag\":\"%s\",\"virtual_tx\":%llu,\"actual_tx\":%llu,\"actual_rx\":%llu,"
               "\"input\":%llu,\"unique_precompressed\":%llu,\"unique_compressed\":%llu,"
               "\"seconds\":%.3f}\n",
               text, (unsigned long long)l.virtual_tx, (unsigned long long)l.actual_tx,
               (unsigned long long)l.actual_rx, (unsigned long long)p.input,
               (unsigned long long)p.unique_precompressed,
               (unsigned long long)p.unique_compressed, secs);
    else
        printf("tag %s\nstored %llu bytes in %.3f s (%.1f MiB/s)\nwire: sent %llu, received %llu "
               "bytes\nunique %llu bytes, %llu after compression (reduction %.2f : 1)\n",
               text, (unsigned long long)l.virtual_tx, secs, secs > 0 ? mib / secs : 0,
               (unsigned long long)l.actual_tx, (unsigned long long)l.actual_rx,
               (unsigned long long)p.unique_precompressed,
               (unsigned long long)p.unique_compressed, ratio);
    return 0;
}

/* Reads [offset, offset + length) of the BLOB into f. */
int retrieve_range(const opts_t &o, velt2_retrieve_t r, uint64_t offset, uint64_t length, FILE *f,
                   uint64_t *total)
{
    char *err = nullptr;
    uint64_t avail = 0;
    // The seek positions the retrieve at offset and reports in avail how many bytes follow it.
    uint32_t rc = velt2_retrieve_seek(r, offset, 0, &avail, &err);
    if (rc != 0)
        return fail("seek", rc, err);
    // The range is clipped to what is available, and the default length UINT64_MAX reads to the
    // end. Example: with avail 10 MiB and chunk 4 MiB, the calls ask for 4, 4 and 2 MiB.
    uint64_t left = length < avail ? length : avail;
    std::vector<uint8_t> buf(o.chunk);
    while (left > 0) {
        uint64_t want = left < buf.size() ? left : buf.size();
        velt2_buffer_t b = nullptr;
        uint64_t count = 0;
        rc = velt2_buffer_create(0, &b, &err);
        if (rc == 0)
            rc = velt2_buffer_attach_memory(b, buf.data(), want, 0, &err);
        if (rc == 0)
            rc = velt2_retrieve_buffer(r, b, want, 0, &count, &avail, &err);
        velt2_buffer_destroy(b, 0, nullptr);
        if (rc != 0)
            return fail("retrieve", rc, err);
        // A count of 0 would loop forever, so it is treated as a short read with status 2, as is
        // an incomplete fwrite.
        if (count == 0 || fwrite(buf.data(), 1, count, f) != count) {
            fprintf(stderr, "veltctl: short read or write\n");
            return 2;
        }
        left -= count;
        *total += count;
    }
    return 0;
}

int do_retrieve(const opts_t &o, const std::string &tag_text, const std::string &path,
                uint64_t offset, uint64_t length)
{
    uint8_t tag[VELT2_TAG_BUFFER_MAX];
    char *err = nullptr;
    // The tag text is parsed first, so a malformed tag fails before any file is created or
    // connection made.
    uint32_t rc = velt2_ascii_to_tag(tag_text.c_str(), tag_text.size(), tag, &err);
    if (rc != 0)
        return fail("tag", rc, err);
    // "-" writes to standard output. Otherwise the file is created or truncated now, and keeps
    // whatever was written if a later step fails.
    FILE *f = path == "-" ? stdout : fopen(path.c_str(), "wb");
    if (f == nullptr) {
        fprintf(stderr, "veltctl: cannot create %s: %s\n", path.c_str(), strerror(errno));
        return 2;
    }
    conn_t c;
    int res = c.open(o);
    velt2_retrieve_t r = nullptr;
    uint64_t total = 0;
    auto t0 = std::chrono::steady_clock::now();
    if (res == 0) {
        rc = velt2_retrieve_create(c.s, 0, &r, &err);
        if (rc == 0)
            rc = velt2_retrieve_start(r, tag, o.read_ahead ? VELT2_RETRIEVE_READ_AHEAD : 0, &err);
        res = rc != 0 ? fail("retrieve start", rc, err)
                      : retrieve_range(o, r, offset, length, f, &total);
    }
    double secs = seconds_since(t0);
    // The retrieve is finished and destroyed whether or not the range was read, and before conn_t
    // closes the session.
    if (r != nullptr) {
        velt2_retrieve_finish(r, 0, nullptr);
        velt2_retrieve_destroy(r, 0, nullptr);
    }
    // A failing fclose (buffered data that cannot be written) turns success into status 2.
    if (f != stdout && fclose(f) != 0 && res == 0)
        res = 2;
    if (res == 0) {
        double mib = (double)total / 1048576.0;
        // When the data went to standard output, the statistics go to standard error so they do
        // not mix with it.
        FILE *out = f == stdout ? stderr : stdout;
        if (o.json)
            fprintf(out, "{\"bytes\":%llu,\"seconds\":%.3f}\n", (unsigned long long)total, secs);
        else
            fprintf(out, "retrieved %llu bytes in %.3f s (%.1f MiB/s)\n",
                    (unsigned long long)total, secs, secs > 0 ? mib / secs : 0);
    }
    return res;
}

} // namespace

int main(int argc, char **argv)
{
    opts_t o;
    CLI::App app{"veltctl: store and retrieve BLOBs through libvelt64.so"};
    app.add_option("--host", o.host, "block-transfer service host (default 127.0.0.2)");
    app.add_option("--port", o.port, "its port (default 1062)")->check(CLI::Range(1, 65535));
    app.add_option("--mode", o.mode, "credential mode")
        ->check(CLI::IsMember({"none", "aes128", "aes256"}));
    app.add_option("--pass", o.pass, "pass phrase of the encrypting modes");
    app.add_option("--profile", o.profile, "profile sent to the server");
    // A chunk may be from 1 byte up to 1 GiB.
    app.add_option("--chunk", o.chunk, "bytes per library call (default 4 MiB)")
        ->check(CLI::Range((size_t)1, (size_t)1 << 30));
    app.add_flag("--read-ahead", o.read_ahead, "retrieve with server-side read-ahead");
    app.add_flag("--json", o.json, "statistics as one JSON line");
    app.require_subcommand(1);
    std::string file, tag;
    // Offset 0 and length UINT64_MAX mean the whole BLOB; retrieve_range clips the length to what
    // is available.
    uint64_t offset = 0, length = UINT64_MAX;
    CLI::App *st = app.add_subcommand("store", "store FILE (- for standard input) as one BLOB");
    st->add_option("FILE", file)->required();
    CLI::App *rt = app.add_subcommand("retrieve", "read BLOB TAG (or a range) into FILE");
    rt->add_option("TAG", tag)->required();
    rt->add_option("FILE", file)->required();
    rt->add_option("OFFSET", offset);
    rt->add_option("LENGTH", length);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // app.exit prints the help or the parse error and returns 0 only for help; every other
        // parse failure becomes status 2.
        int rc = app.exit(e);
        return rc == 0 ? 0 : 2;
    }
    char *err = nullptr;
    // The library is initialised only after a successful parse, so a bad command line never
    // reaches it.
    uint32_t rc = velt2_initialize("VELT_OST", &err);
    if (rc != 0)
        return fail("initialize", rc, err);
    // require_subcommand(1) means exactly one subcommand was parsed, so anything but store is
    // retrieve.
    int res = st->parsed() ? do_store(o, file) : do_retrieve(o, tag, file, offset, length);
    velt2_finalize(nullptr);
    return res;
}
