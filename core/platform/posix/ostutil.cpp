/*
 * ostutil.cpp - where the plugin keeps its files on POSIX systems: the base
 * directory, path joining and creation of missing directories.
 */
#include "ostutil.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/types.h>

std::string ost_base_dir()
{
    const char *env = getenv("WINDIR");
    std::string dir = (env != nullptr && env[0] != '\0') ? env : OST_DEFAULT_BASE_DIR;
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

std::string ost_path_join(const std::string &dir, const std::string &name)
{
    if (dir.empty())
        return name;
    if (dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

std::string ost_tls_dir() { return ost_path_join(ost_base_dir(), "QUARVELIN"); }

int ost_make_dirs(const std::string &dir)
{
    /* Create each prefix ending before a '/', then the whole path. */
    for (size_t i = 0; i <= dir.size(); i++) {
        if (i < dir.size() && dir[i] != '/')
            continue;
        std::string part = dir.substr(0, i);
        if (part.empty() || (i > 0 && dir[i - 1] == '/'))
            continue;
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return -1;
    }
    return 0;
}
