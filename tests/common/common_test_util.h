/*
 * common_test_util.h - helpers of the configuration and log tests: a private
 * temporary directory per test, reading whole files, and splitting log lines
 * into level and message.
 */
#ifndef QV_COMMON_TEST_UTIL_H
#define QV_COMMON_TEST_UTIL_H

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

/* A directory made with mkdtemp, removed with its content at scope end. */
class temp_dir_t {
  public:
    temp_dir_t()
    {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
                           "/qv_common_XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) != nullptr)
            path_ = buf.data();
    }
    ~temp_dir_t()
    {
        if (!path_.empty())
            nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
    temp_dir_t(const temp_dir_t &) = delete;
    temp_dir_t &operator=(const temp_dir_t &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    static int remove_entry(const char *p, const struct stat *, int, struct FTW *)
    {
        return remove(p);
    }
    std::string path_;
};

inline bool file_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

/* One parsed log line: "LEVEL\t - date time pid:tid file:line message". */
struct log_line_t {
    std::string level;
    std::string where; /* file:line */
    std::string msg;   /* with its newline */
};

/* Splits log text into lines; every message in these tests ends in '\n'. */
inline std::vector<log_line_t> parse_log(const std::string &text)
{
    std::vector<log_line_t> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos
                                                                      : nl - pos + 1);
        pos = (nl == std::string::npos) ? text.size() : nl + 1;
        log_line_t l;
        size_t tab = line.find("\t - ");
        if (tab == std::string::npos) {
            l.msg = line;
            out.push_back(l);
            continue;
        }
        l.level = line.substr(0, tab);
        size_t p = tab + 4;
        /* date, time, pid:tid, file:line */
        for (int field = 0; field < 4 && p != std::string::npos; field++) {
            size_t sp = line.find(' ', p);
            if (field == 3)
                l.where = line.substr(p, sp == std::string::npos ? std::string::npos : sp - p);
            p = (sp == std::string::npos) ? sp : sp + 1;
        }
        l.msg = (p == std::string::npos) ? std::string() : line.substr(p);
        out.push_back(l);
    }
    return out;
}

#endif
