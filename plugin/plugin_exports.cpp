/*
 * plugin_exports.cpp - the shared library's own translation unit.
 *
 * The plugin is the whole stspi archive linked into one object; the version
 * script leaves exactly stspi_init and stspi_ismt visible.
 */
