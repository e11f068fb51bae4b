/* The archive library "vlm.lib": reads 7z, zip (also with a password) and tar
 * archives and extracts them. The setup program links against it at load
 * time (the file vlm.lib beside the program, found through an RPATH of
 * $ORIGIN); it also carries the engine's message catalogue after the end of
 * its ELF image (see Win32/ElfImage.h).
 *
 * Paths given to the library are host paths. Entry names of an archive that
 * are absolute, carry a drive letter or contain ".." are refused: the
 * listing fails with VLM_ERROR_ILLEGAL_PATH and nothing is extracted. An
 * entry whose name reduces to nothing, such as "./", is skipped: it is not
 * listed and nothing is written for it. An archive without entries (also a
 * zip file that is only its end-of-central-directory record) lists no entry
 * and extracts successfully without writing a file.
 *
 * Entry names are UTF-8 (the encoding of host file names) whatever the
 * locale; while a call runs, its thread uses a UTF-8 character-type locale,
 * also during the callbacks it makes.
 *
 * GetLastArchiveError answers for the calling thread.
 */
#ifndef VLM_VLM_H
#define VLM_VLM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VLM_API __attribute__((visibility("default")))

/* Error numbers. */
enum {
  VLM_ERROR_NONE = 0,
  VLM_ERROR_NOT_FOUND = 1001,      /* the archive file was not found */
  VLM_ERROR_ILLEGAL_PATH = 1002,   /* a wildcard in the archive path, or an entry name leaving the target */
  VLM_ERROR_CANNOT_OPEN = 1003,    /* unsupported archive or incorrect password */
  VLM_ERROR_WRITE = 1004,          /* a target file or folder cannot be created or written */
  VLM_ERROR_DATA = 1005,           /* damaged or truncated archive data */
  VLM_ERROR_CANCELLED = 1006,      /* the progress callback asked to stop */
  VLM_ERROR_BAD_ARGUMENT = 1007,   /* a missing argument */
  VLM_ERROR_WRONG_PASSWORD = 1008, /* the data cannot be decrypted with the password given */
};

/* Size of the buffer handed to the password callback (bytes, including the
 * terminating zero). */
#define VLM_PASSWORD_BUFFER_SIZE 1024

/* Answers of the overwrite callback. */
#define VLM_OVERWRITE_SKIP 1 /* keep the existing file */
#define VLM_OVERWRITE_ALL 4  /* replace the existing file (and the following ones) */

/* The files to extract: names as the listing gives them. */
typedef struct VlmFileSelection {
  const char *const *names;
  int32_t count;
} VlmFileSelection;

/* Fills buffer (VLM_PASSWORD_BUFFER_SIZE bytes) with a password to try and
 * answers non-zero; answers 0 when it has no (further) password. */
typedef int32_t (*VlmPasswordCallback)(char *buffer);
/* Progress of the current file (bytes of the whole extraction so far and in
 * total, as low and high halves); 0 stops the extraction. */
typedef int32_t (*VlmProgressCallback)(const char *fileName, uint32_t doneLow, uint32_t doneHigh,
                                       uint32_t totalLow, uint32_t totalHigh);
/* Called once per extracted file with its index and the number of files; the
 * answer is ignored. */
typedef int32_t (*VlmFileCallback)(int32_t index, int32_t count);
/* Asked before an existing file is replaced: the existing file (name, size
 * low/high, modification time as FILETIME low/high), then the same of the
 * archive entry. Answers VLM_OVERWRITE_SKIP or VLM_OVERWRITE_ALL. */
typedef int32_t (*VlmOverwriteCallback)(const char *existingName, uint32_t existingSizeLow,
                                        uint32_t existingSizeHigh, uint32_t existingTimeLow,
                                        uint32_t existingTimeHigh, const char *newName, uint32_t newSizeLow,
                                        uint32_t newSizeHigh, uint32_t newTimeLow, uint32_t newTimeHigh);

/* An entry of a listing (48 bytes). */
typedef struct VlmListEntry {
  const char *name;       /* offset 0: the entry name, "\" as separator */
  uint64_t size;          /* offset 8: unpacked size */
  uint64_t packedSize;    /* offset 16: packed size when known, else 0 */
  uint64_t reserved;      /* offset 24 */
  uint64_t lastWriteTime; /* offset 32: FILETIME (100 ns since 1601) */
  uint32_t attributes;    /* offset 40: FILE_ATTRIBUTE_* (0x10 for a folder) */
  uint32_t encrypted;     /* offset 44: non-zero when the entry is encrypted */
} VlmListEntry;

/* Extracts the selected entries of an archive below target (created when
 * missing). mode: 1. flatten: non-zero puts every file directly into target
 * (folder names dropped). password may be empty or null; passwordCallback is
 * asked when the password is missing or wrong. Answers non-zero on success;
 * on failure 0 and GetLastArchiveError tells why. Files extracted before a
 * failure stay; a file is written to a temporary name and renamed into place
 * once complete. */
VLM_API int32_t ExtractArchive(const char *archive, int32_t mode, const char *target,
                               const VlmFileSelection *selection, int32_t flatten, const char *password,
                               VlmPasswordCallback passwordCallback, VlmProgressCallback progressCallback,
                               VlmFileCallback fileCallback, VlmOverwriteCallback overwriteCallback);

/* Lists an archive: entries (valid until CloseListArchive) and their count.
 * With encrypted entries the password (or the callback's) is checked by
 * decrypting the first encrypted entry; a wrong one fails with
 * VLM_ERROR_CANNOT_OPEN. Answers a handle, or 0 on failure. */
VLM_API uintptr_t OpenListArchive(const char *archive, int32_t mode, VlmPasswordCallback passwordCallback,
                                  intptr_t reserved1, intptr_t reserved2, intptr_t reserved3,
                                  const char *password, VlmListEntry **entries, int32_t *count);
VLM_API void CloseListArchive(uintptr_t handle);

/* Error number of the last failure on this thread (argument: 0). */
VLM_API int32_t GetLastArchiveError(int32_t reserved);

#ifdef __cplusplus
}
#endif

#endif
