/* Application builds of the compiler command: Qarvi sources compiled through the driver's compile paths
 * into the modules of one console application, written as an application bundle (".qapp") through the
 * bundle creator and, from that bundle, as a standalone executable through the standalone creator (a
 * launcher, normally the ziruzed beside the running program, with the bundle appended).
 *
 * The manifest comes from the build record: the application's name and version (by default those of
 * the entry module), its entry module and routine (by default the first source's module and "Main"),
 * its kind (console) and its capabilities, which are what the modules need; a declared list must match
 * them. The modules are written to private temporary files beside the output, which are removed again
 * whatever happens.
 *
 * A gui or web-gui application also carries its main form, compiled from its source against the source of
 * its slots module among the sources: a gui one with the GUI descriptor that names them, a web-gui one
 * with its page, form runtime and style sheet below "resources/web/".
 *
 * The function writes its own messages (a success line per output on standard output; diagnostics,
 * bundle and standalone errors on standard error) and keeps nothing between calls. */
#ifndef QARVI_CLI_APPLICATION_BUILD_H
#define QARVI_CLI_APPLICATION_BUILD_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif
#pragma GCC visibility push(default)

typedef struct YLDriverApplicationBuild {
  const char* bundle_output;       /* the bundle to write (ends in ".qapp"), or NULL */
  const char* standalone_output;   /* the standalone executable to write, or NULL; one of the two is needed */
  const char* launcher;            /* NULL: "ziruzed" beside the running executable */
  const char* application_name;    /* NULL: the entry module's name */
  const char* application_version; /* NULL: the entry module's version; else MAJOR.MINOR.PATCH */
  const char* entry;               /* "MODULE" or "MODULE::ROUTINE"; NULL: the first source's module */
  const char* kind;                /* NULL, "console", "gui" or "web-gui" */
  const char* capabilities;        /* NULL, or capability names joined by commas, or "none" */
  const char* const* sources;      /* the Qarvi source files, at least one */
  size_t source_count;
  const char* form;        /* gui and web-gui: the main form's source, its slots module among the sources */
  const char* web_entry;   /* web-gui: the page the browser opens */
  const char* web_runtime; /* web-gui: the form runtime script the page loads */
  const char* web_style;   /* web-gui: a style sheet, or NULL */
} YLDriverApplicationBuild;

/* Builds what `build` asks for; capability names are "file-read", "file-write", "network", "gui",
 * "postgresql", "app-data" and "totp". Returns 0 when every output was written; 1 when a source does
 * not compile, the entry module or routine is not among them, the declared capabilities differ from what
 * the modules need, an output folder is missing, or a creator fails (which leaves nothing at its
 * output); 2 for an invalid record: no output or source, a bundle name without ".qapp", an empty name,
 * an invalid version, entry, kind or capability name, or a launcher that is missing or given without a
 * standalone output. */
int yl_driver_build_application(const YLDriverApplicationBuild* build);

#pragma GCC visibility pop
#ifdef __cplusplus
}
#endif

#endif
