/*
 * qv_diag.h - what a host program (stsctl) learns about the plugin's
 * surroundings beside the host interface, which shows none of it: where the
 * plugin keeps its files, the configuration file checked and the settings
 * it gives, the base directory and the log file, the TLS files, and one
 * management connection of its own made as the plugin makes its own (TLS
 * mode, the protocol version negotiated, the data mover's port).
 *
 * Plain records and functions. Each call reads what it reports afresh
 * (files, the configuration) and keeps nothing; none throws. The caller
 * words the findings; nothing here prints.
 */
#ifndef QV_DIAG_H
#define QV_DIAG_H

#include <string>
#include <vector>

/* The appliance's management port. */
#define DIAG_MGMT_PORT 10002

/* The longest pause the plugin makes at a completed close, in seconds. */
#define DIAG_CLOSE_PAUSE_MAX_S 300

/* The plugin's base directory: $WINDIR when set and not empty, else
 * /var/opt/quarvelin; no trailing separator. */
std::string diag_base_dir();

/* The configuration file: <base>/libstspiQUARVELIN.ini. */
std::string diag_config_path();

/* The TLS files' directory: <base>/QUARVELIN. */
std::string diag_tls_dir();

/* The log file in use, as the base directory's index names it; else
 * "<base>/libstspiQUARVELIN*.log". */
std::string diag_log_file();

/* The settings of the configuration file a host program acts on. */
struct diag_settings_t {
    bool block_transfer = true;       /* IO_PATH=4 (the default): images may use port 1062 */
    bool encryption_required = false; /* ENCRYPTION_REQUIRED=1 */
    int close_pause_s = 10;           /* LEGACY_BACKUP_OPT as the plugin applies it: 0..300 */
};

/* The settings as the plugin reads them from the configuration file now
 * (built-in defaults for what the file does not set, or without a file). */
diag_settings_t diag_settings();

/* The pause the plugin makes at each completed close (0: none). */
int diag_close_pause_s();

/* A problem of the configuration file, worded as the plugin's log line. */
struct diag_config_note_t {
    bool error = false; /* the plugin logs it as an error (else a warning) */
    std::string text;   /* no line end */
};

struct diag_config_t {
    std::string path;
    int err = 0; /* 0, or the errno of a file that cannot be read (ENOENT: absent) */
    std::vector<diag_config_note_t> notes;
    diag_settings_t settings; /* what the plugin goes on with */
};

/* Reads the configuration file and collects every problem it has. */
diag_config_t diag_config_check();

/* The base directory and the log file, as this user finds them. */
struct diag_base_t {
    std::string dir;
    bool exists = false;   /* something is there */
    bool is_dir = false;   /* and it is a directory */
    bool writable = false; /* this user can create files in it */
    std::string log_file;  /* diag_log_file() */
    bool log_exists = false;
    bool log_writable = false;
};

diag_base_t diag_base_check();

/* One TLS file of the plugin's client. */
struct diag_tls_file_t {
    std::string path;
    bool key = false; /* key.pem (else a certificate) */
    int err = 0;      /* errno when it cannot be opened */
    bool pem = false; /* it reads as a PEM key or certificate */
};

struct diag_tls_t {
    std::string dir;
    bool present = false;               /* the directory exists */
    std::vector<diag_tls_file_t> files; /* cacert.pem, cert.pem, key.pem when present */
};

diag_tls_t diag_tls_check();

/* What one management connection, made as the plugin makes its own (the
 * TLS files of <base>/QUARVELIN when the directory exists or
 * ENCRYPTION_REQUIRED=1, TLS then required as the file says), learns. */
struct diag_mgmt_t {
    bool connected = false;
    std::string error;       /* why not, when !connected */
    bool tls = false;
    std::string tls_version; /* "TLS 1.3", or "plain" */
    std::string cipher;      /* or "none" */
    int negotiated = 0;      /* operating version the appliance agreed (0: no answer) */
    int server_protocol = 0; /* the appliance's own protocol number */
    int dm_port = 0;         /* the data mover's port the appliance names (0: none named) */
};

/* Connects to host's management port (the connect and each exchange bounded
 * by timeout_s), asks OST_GET_VERSION offering table version `api` as the
 * plugin does, and OST_DM_PORT, and closes. Never authenticates, carries no
 * image data. */
diag_mgmt_t diag_mgmt_probe(const std::string &host, int api, int timeout_s);

#endif
