/*
 * test_util.h - small helpers shared by the tests: temporary directories,
 * environment overrides and file reading.
 */
#ifndef QV_TEST_UTIL_H
#define QV_TEST_UTIL_H

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace qvtest {

/* A directory under $TMPDIR removed with its files when the object dies. */
class temp_dir {
  public:
    temp_dir()
    {
        const char *base = getenv("TMPDIR");
        // mkdtemp replaces the trailing XXXXXX in place, so the template is copied into a
        // writable, NUL-terminated buffer rather than passed as the string's own storage.
        std::string tmpl = std::string(base != nullptr ? base : "/tmp") + "/qvtest.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        char *p = mkdtemp(buf.data());
        // If mkdtemp fails, path_ stays empty, and remove_tree then does nothing at destruction.
        path_ = p != nullptr ? p : "";
    }
    ~temp_dir() { remove_tree(path_); }
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

    // Removes depth-first: subdirectories are emptied by recursion before the final rmdir, since
    // rmdir only succeeds on an empty directory.
    static void remove_tree(const std::string &dir)
    {
        if (dir.empty())
            return;
        DIR *d = opendir(dir.c_str());
        if (d != nullptr) {
            while (dirent *e = readdir(d)) {
                std::string n = e->d_name;
                if (n == "." || n == "..")
                    continue;
                std::string p = dir + "/" + n;
                // Only entries reported as DT_DIR are descended into; anything else, including a
                // symlink to a directory, is unlinked rather than followed.
                if (e->d_type == DT_DIR)
                    remove_tree(p);
                else
                    unlink(p.c_str());
            }
            closedir(d);
        }
        rmdir(dir.c_str());
    }

  private:
    std::string path_;
};

/* Sets (or unsets, with null) an environment variable for the object's life. */
class env_override {
  public:
    env_override(const char *name, const char *value) : name_(name)
    {
        // The old value is copied into old_ before setenv or unsetenv runs, because those calls
        // may invalidate the pointer getenv returned.
        const char *old = getenv(name);
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // Restores the state seen at construction: the saved value if one existed, otherwise the
    // variable is removed again.
    ~env_override()
    {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    env_override(const env_override &) = delete;
    env_override &operator=(const env_override &) = delete;

  private:
    std::string name_;
    std::string old_;
    bool had_ = false;
};

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string &path, const std::string &content)
{
    // trunc discards any earlier content, so the file holds exactly `content` afterwards.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline bool file_exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

/* Number of non-overlapping occurrences of `needle` in `hay`. */
inline size_t count_of(const std::string &hay, const std::string &needle)
{
    size_t n = 0;
    // Each search resumes past the whole match, so "aaaa" with needle "aa" counts 2, not 3.
    for (size_t pos = hay.find(needle); pos != std::string::npos;
         pos = hay.find(needle, pos + needle.size()))
        n++;
    return n;
}

} // namespace qvtest

#endif
