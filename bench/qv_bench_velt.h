/*
 * qv_bench_velt.h - the block-transfer rows of qv-bench (qv_bench_velt.cpp):
 * backups and restores through the plugin on the block-transfer path beside
 * the data mover path, and libvelt64.so alone beside the data mover client.
 */
#ifndef QV_BENCH_VELT_H
#define QV_BENCH_VELT_H

#include <cstdint>
#include <functional>
#include <string>

/* GiB/s of one of qv-bench's own rows ("tcp-write-s1"), 0 when it did not run. */
typedef std::function<double(const std::string &)> qvb_rate_fn_t;

/* Runs the selected block-transfer rows (names begin "velt-"; `only` as
 * qv-bench's --only) in child processes and prints their table. 0, or 1
 * when any row failed. */
int qvb_velt_run(uint64_t size, uint32_t wsize, const std::string &base, const std::string &only,
                 char **argv, const qvb_rate_fn_t &limit);

/* A child: --velt-child KIND ADDR STREAMS SIZE_MIB WSIZE BASE. */
int qvb_velt_child(int argc, char **argv);

#endif
