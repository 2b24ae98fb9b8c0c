// Inside platform/ only: folders that every user may write (sticky and world-writable, as
// /tmp). The program keeps the rules of the kernel's link protections there itself, so
// they hold whatever the host's settings are: a symbolic link is followed only when the
// user or the folder's owner owns it, and another user's existing file is not opened.
#pragma once

#include <sys/stat.h>

#include <string>

// True when an entry owned by `owner` may be used in the folder of status `folder`: in a
// sticky folder every user may write, only an entry of the user's own or of the folder's
// owner; anywhere else, every entry.
bool owner_trusted_in(const struct stat& folder, uid_t owner);

// How open_protected opens a path's last component.
struct protected_open {
    int flags;                  // the access, with O_CREAT, O_EXCL, O_TRUNC, O_APPEND
    bool follow_last = true;    // false: a link there is refused (ELOOP)
    bool regular_only = false;  // anything else is refused at once: a FIFO never waits
};

// Opens a host path for what the program creates, truncates or writes, or to open again a
// file it made, keeping the shared-folder rules on every link it follows and on the file it
// opens (EACCES otherwise): for writing, no regular file with a second link there either.
// An open that writes does not wait on a FIFO the rules refuse; one they allow is waited
// on as a pipe is. The checks are made on what is opened, never on a name that
// could change in between: each component is opened without following a link, a link is
// read through its own handle, and the file's owner comes from the opened handle before
// anything is truncated. A handle with close-on-exec, or −1 with errno.
int open_protected(const std::string& host, const protected_open& how);
