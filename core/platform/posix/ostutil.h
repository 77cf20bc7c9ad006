/*
 * ostutil.h - where the plugin keeps its files on this platform.
 *
 * The base directory is $WINDIR when set, else /var/opt/quarvelin. The
 * configuration file, the log ring and its index live there; TLS files in
 * its QUARVELIN folder.
 */
#ifndef QV_OSTUTIL_H
#define QV_OSTUTIL_H

#include <string>

#define OST_DEFAULT_BASE_DIR "/var/opt/quarvelin"

/* Base directory without a trailing separator. */
std::string ost_base_dir();

/* Joins a directory and a name with one '/'. */
std::string ost_path_join(const std::string &dir, const std::string &name);

/* TLS directory: <base>/QUARVELIN. */
std::string ost_tls_dir();

/* Creates every missing directory of `dir` (mode 0755). Returns 0, or -1 with
 * errno set by the first mkdir that failed for a reason other than EEXIST. */
int ost_make_dirs(const std::string &dir);

#endif
