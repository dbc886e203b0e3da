/*
 * libsidecar32.so: the add-on library shared by the reader, its add-on
 * programs and the communications program. Load it with dlopen() from the
 * reader's program directory and bind the functions below with dlsym() by
 * name. ELF has no export ordinals: every function is found by its name only.
 *
 * Loading the library reads HOLLIBAR.INI beside it (section [Hollibar], key
 * Path: the reader's directory, the library's own directory when absent) and
 * makes that directory the process's current directory.
 *
 * All strings are zero-terminated byte strings. The functions keep state per
 * process and are not reentrant: call them from one thread at a time.
 */
#ifndef SIDECAR32_H
#define SIDECAR32_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define SIDECAR_API __attribute__((visibility("default")))
#else
#define SIDECAR_API
#endif

/* Version 3.1: the high byte is the major, the low byte the minor number. */
#define SIDECAR_VERSION 0x0301

/* Size every text output place of BeginAddon must have. */
#define SIDECAR_FIELD_SIZE 260
/* Size the buffer given to GetINIFile must have at least. */
#define SIDECAR_INI_PATH_SIZE 273

/* The window BeginAddon creates; opaque. */
typedef void* sidecar_window;

/* Status values of InstallAddon. */
enum {
  SIDECAR_OK = 0,
  SIDECAR_BAD_FLAGS = 14,       /* flags of 32 or more */
  SIDECAR_BAD_NAME = 15,        /* name empty, too long or not letters and digits */
  SIDECAR_BAD_BITMAP = 16,      /* bitmap too long or holding a control character */
  SIDECAR_BAD_PROGRAM = 17,     /* program too long or holding a control character */
  SIDECAR_BAD_MENU = 18,        /* menu text likewise */
  SIDECAR_BAD_DESCRIPTION = 19, /* description likewise */
  SIDECAR_TOO_MANY = 20,        /* more than 20 add-ons registered */
  SIDECAR_EXCLUSIVE = 21,       /* flag 4 taken by another registered add-on */
  SIDECAR_OUT_OF_MEMORY = 0xffff
};

/* Type words of the to-do list records written by the communications program. */
#define SIDECAR_TYPE_MAIL 0x8u
#define SIDECAR_TYPE_RNEWS 0x40u
#define SIDECAR_TYPE_ARTICLE 0x20408u
#define SIDECAR_TYPE_EVENT_LOG 0x880u

/* 0x0301. */
SIDECAR_API uint16_t GetDLLVersion(void);

/* Registers an add-on in the reader's profile (section "Addon.<name>" and the
 * Addons list of [Main], ordered by descending priority). name: at most 20
 * letters and digits; program, bitmap: at most 260 characters; menu,
 * description: at most 80; none may hold a control character. flags below
 * 32; reserved is ignored. Returns one of the statuses above. */
SIDECAR_API uint16_t InstallAddon(const char* name, const char* program, const char* menu,
                                  const char* description, const char* bitmap, uint32_t reserved,
                                  uint16_t flags, uint16_t priority);

/* Do nothing; return 0. */
SIDECAR_API uint16_t TrapCommand(uint32_t a, uint32_t b, uint32_t c);
SIDECAR_API uint16_t UnTrapCommand(uint32_t a, uint32_t b, uint32_t c);

/* Splits commandLine into eleven fields at runs of blanks. Field 1 titles
 * the invisible window that is created (class "static"), fields 2 to 11 are
 * stored in the places given, in order; text places must hold
 * SIDECAR_FIELD_SIZE bytes, and a null place is skipped. Returns 0 and the
 * window in *window, or at once the status of the first field that is
 * missing or too long for its place: field 1: 22, 2: 8, 3: 10, 4: 11, 5: 2,
 * 6: 3, 7: 4, 8: 9, 9: 5, 10: 9, 11: 23. Places before that field are
 * filled. */
SIDECAR_API uint16_t BeginAddon(void* instance, const char* commandLine, char* field2,
                                uint16_t* field3, uint16_t* field4, char* field5, char* field6,
                                char* field7, char* field8, uint32_t* field9, char* field10,
                                char* field11, sidecar_window* window);

/* Stores the status word, like SetLastStatus, and returns it. */
SIDECAR_API uint16_t EndAddon(sidecar_window window, uint16_t status);
/* The status word of this process; 0 until set. */
SIDECAR_API uint16_t GetLastStatus(sidecar_window window);
SIDECAR_API uint16_t SetLastStatus(sidecar_window window, uint16_t status);

/* Writes the path of the reader's profile into buffer (at least
 * SIDECAR_INI_PATH_SIZE bytes). Returns 0. */
SIDECAR_API uint16_t GetINIFile(char* buffer);

/* Queues path for the importer in "import.dat" of the reader's message
 * directory. source is upper-cased in place and stored cut to its first 9
 * characters; destination (at most 63, "messages" when null or empty)
 * names the user or folder; type is stored unchanged. A relative path is
 * made absolute; a path beginning with "~" is stored as given; it must fit
 * in 259 characters. Returns 1 when a record was added, 0 when the path
 * was queued already, the path or destination did not fit, or the list
 * could not be read or written. Whenever the list was written back (also
 * for a path queued already), a running importer is told to look at it. */
SIDECAR_API int32_t AddToDoList(char* source, const char* path, const char* destination,
                                uint32_t type);

/* Removes every record whose path equals path (letter case ignored). Returns
 * 1 when one was removed, else 0. */
SIDECAR_API int32_t DeleteFromDoList(const char* path);

#ifdef __cplusplus
}
#endif

#endif /* SIDECAR32_H */
