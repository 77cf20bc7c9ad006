/*
 * velt_barrier_test.cpp - every entry point of libvelt64.so that returns a
 * code runs inside its exception barrier: a test hook makes each throw from
 * inside, and the caller gets VELT2_E_INTERNAL (VELT2_E_NO_MEMORY for an
 * allocation failure) and an error text naming the entry point, not a
 * terminated process. Linked with the library's static build, which holds
 * the hook.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "velt_int.h"

namespace {

// Name of the one entry point whose hook throws; the test sets it just before each call.
std::string g_throw_in;   /* the entry point whose hook throws */
// Chooses which exception the armed hook throws, so both codes the barrier returns are checked.
bool g_bad_alloc = false; /* std::bad_alloc instead of a runtime_error */

// Installed as velt_test_fault and handed an entry point's name: it throws only when that name
// equals g_throw_in, and returns normally for every other name.
void throw_in(const char *entry)
{
    if (g_throw_in != entry)
        return;
    // std::bad_alloc checks the mapping to VELT2_E_NO_MEMORY with the text "out of memory".
    if (g_bad_alloc)
        throw std::bad_alloc();
    // The message "test fault" must reappear in the error text after "internal failure: ".
    throw std::runtime_error("test fault");
}

// Pairs the name that the error text must start with and a call taking the error-text out pointer,
// so the same call can run once with &err and once with nullptr.
struct entry_t {
    const char *name;
    // Returns the entry point's result code unchanged.
    std::function<uint32_t(char **)> call;
};

/* Every velt2_ call returning a code, with arguments that do not matter:
 * the hook throws before the body looks at them. */
std::vector<entry_t> entries()
{
    // Handles stay null: with the hook armed the call throws before its body looks at them.
    velt2_handle_t h = nullptr;
    velt2_session_t s = nullptr;
    velt2_store_t st = nullptr;
    velt2_retrieve_t r = nullptr;
    velt2_buffer_t b = nullptr;
    velt2_credential_t c = nullptr;
    // Static buffers give the calls that write output somewhere to point.
    static uint8_t tag[VELT2_TAG_BUFFER_MAX];
    static char text[80];
    static uint64_t u64;
    static uint32_t u32;
    static velt2_link_statistics_t link;
    static velt2_operation_statistics_t ops;
    return {
        {"velt2_initialize", [](char **e) { return velt2_initialize("x", e); }},
        {"velt2_finalize", [](char **e) { return velt2_finalize(e); }},
        {"velt2_credential_create_password",
         [&](char **e) { return velt2_credential_create_password(VELT2_MODE_NONE, "", 0, &c, e); }},
        {"velt2_credential_create_certificate_files",
         [&](char **e) {
             return velt2_credential_create_certificate_files(0, 0, "", "", "", "", 0, &c, e);
         }},
        {"velt2_credential_destroy", [&](char **e) { return velt2_credential_destroy(c, e); }},
        {"velt2_handle_create_remote_with_credential",
         [&](char **e) {
             return velt2_handle_create_remote_with_credential("x", 1, 1, "", c, 0, &h, e);
         }},
        {"velt2_connect", [&](char **e) { return velt2_connect(h, 0, e); }},
        {"velt2_open", [&](char **e) { return velt2_open(h, e); }},
        {"velt2_disconnect", [&](char **e) { return velt2_disconnect(h, e); }},
        {"velt2_handle_destroy", [&](char **e) { return velt2_handle_destroy(h, e); }},
        {"velt2_get_tag_length", [&](char **e) { return velt2_get_tag_length(h, &u32, e); }},
        {"velt2_session_create", [&](char **e) { return velt2_session_create(h, 0, &s, e); }},
        {"velt2_session_start", [&](char **e) { return velt2_session_start(s, 0, e); }},
        {"velt2_session_finish", [&](char **e) { return velt2_session_finish(s, 0, e); }},
        {"velt2_session_destroy", [&](char **e) { return velt2_session_destroy(s, 0, e); }},
        {"velt2_store_create", [&](char **e) { return velt2_store_create(s, 0, &st, e); }},
        {"velt2_store_start", [&](char **e) { return velt2_store_start(st, 0, e); }},
        {"velt2_store_buffer", [&](char **e) { return velt2_store_buffer(st, b, 0, 0, e); }},
        {"velt2_store_tag", [&](char **e) { return velt2_store_tag(st, 0, tag, e); }},
        {"velt2_store_finish", [&](char **e) { return velt2_store_finish(st, 0, e); }},
        {"velt2_store_destroy", [&](char **e) { return velt2_store_destroy(st, 0, e); }},
        {"velt2_store_get_link_statistics",
         [&](char **e) { return velt2_store_get_link_statistics(st, 0, &link, e); }},
        {"velt2_store_get_operation_statistics",
         [&](char **e) { return velt2_store_get_operation_statistics(st, 0, &ops, e); }},
        {"velt2_retrieve_create", [&](char **e) { return velt2_retrieve_create(s, 0, &r, e); }},
        {"velt2_retrieve_start", [&](char **e) { return velt2_retrieve_start(r, tag, 0, e); }},
        {"velt2_retrieve_seek", [&](char **e) { return velt2_retrieve_seek(r, 0, 0, &u64, e); }},
        {"velt2_retrieve_buffer",
         [&](char **e) { return velt2_retrieve_buffer(r, b, 0, 0, &u64, &u64, e); }},
        {"velt2_retrieve_finish", [&](char **e) { return velt2_retrieve_finish(r, 0, e); }},
        {"velt2_retrieve_destroy", [&](char **e) { return velt2_retrieve_destroy(r, 0, e); }},
        {"velt2_buffer_create", [&](char **e) { return velt2_buffer_create(0, &b, e); }},
        {"velt2_buffer_attach_memory",
         [&](char **e) { return velt2_buffer_attach_memory(b, text, 1, 0, e); }},
        {"velt2_buffer_attach_tag", [&](char **e) { return velt2_buffer_attach_tag(b, tag, 0, e); }},
        {"velt2_buffer_seek", [&](char **e) { return velt2_buffer_seek(b, 0, 0, e); }},
        {"velt2_buffer_detach", [&](char **e) { return velt2_buffer_detach(b, 0, e); }},
        {"velt2_buffer_destroy", [&](char **e) { return velt2_buffer_destroy(b, 0, e); }},
        {"velt2_tag_to_ascii",
         [&](char **e) { return velt2_tag_to_ascii(tag, text, sizeof text, e); }},
        {"velt2_ascii_to_tag", [&](char **e) { return velt2_ascii_to_tag("00", 2, tag, e); }},
    };
}

} // namespace

// One armed call per entry point and exception kind, then a check that the unarmed library runs
// real bodies.
TEST(VeltBarrier, EveryEntryPointTurnsWhatIsThrownInsideIntoACode)
{
    // Built once and reused by both passes of the loop below.
    std::vector<entry_t> all = entries();
    /* The 39 calls less velt2_strerror and velt2_free_error_string. */
    ASSERT_EQ(all.size(), 37u);
    // Arms the hook for the whole loop; it is disarmed afterwards so that the final calls reach
    // their bodies.
    velt_test_fault = throw_in;
    // First pass throws runtime_error in every entry, second pass bad_alloc: 37 × 2 = 74 armed
    // calls, each made twice.
    for (bool bad_alloc : {false, true}) {
        g_bad_alloc = bad_alloc;
        for (const entry_t &en : all) {
            // Names the entry and the exception kind in any failure message.
            SCOPED_TRACE(std::string(en.name) + (bad_alloc ? " bad_alloc" : " runtime_error"));
            g_throw_in = en.name;
            char *err = nullptr;
            // Only en.name matches g_throw_in, so only this entry point's hook throws.
            uint32_t rc = en.call(&err);
            EXPECT_EQ(rc, bad_alloc ? VELT2_E_NO_MEMORY : VELT2_E_INTERNAL);
            // The error text is allocated by the library, so it is copied to a std::string before
            // velt2_free_error_string releases it.
            ASSERT_NE(err, nullptr);
            std::string text(err);
            velt2_free_error_string(err);
            // rfind with position 0 only matches at the start, so this checks the text begins with
            // "name: ".
            EXPECT_EQ(text.rfind(std::string(en.name) + ": ", 0), 0u) << text;
            // The message depends on the pass: the out-of-memory text for bad_alloc, the
            // runtime_error message for runtime_error.
            EXPECT_NE(text.find(bad_alloc ? "out of memory" : "internal failure: test fault"),
                      std::string::npos)
                << text;
            /* A null error text pointer is allowed there too. */
            EXPECT_EQ(en.call(nullptr), rc);
        }
    }
    // Clearing the hook and the name leaves no entry point armed for the checks below.
    velt_test_fault = nullptr;
    g_throw_in.clear();
    // The text for VELT2_E_INTERNAL is fixed and does not depend on the hook.
    EXPECT_STREQ(velt2_strerror(VELT2_E_INTERNAL), "internal failure of the block-transfer library");
    /* Without the hook the calls run their bodies: null handles are
     * refused as such. */
    char *err = nullptr;
    // Unarmed, the null handle is refused with VELT2_E_INVALID, not VELT2_E_INTERNAL, so the codes
    // seen in the loop came from the hook.
    EXPECT_EQ(velt2_open(nullptr, &err), VELT2_E_INVALID);
    velt2_free_error_string(err);
}
