/*
 * stsctl_doctor.h - `stsctl doctor NAME`: checks, one line each, everything
 * a backup through server NAME depends on, from the configuration file to
 * the credentials, and says what to do about each one that fails.
 */
#ifndef QV_STSCTL_DOCTOR_H
#define QV_STSCTL_DOCTOR_H

#include <cstdint>
#include <string>

#include "stsctl_server.h"

/* Runs every check; loads the plugin itself (a plugin that cannot start is
 * one of the findings). Returns 0 when nothing failed, else 1 (warnings do
 * not fail). */
int stsctl_cmd_doctor(const std::string &plugin, uint64_t api, const stsctl_server_opts_t &o);

#endif
