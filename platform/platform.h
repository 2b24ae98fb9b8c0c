// The program's only door to the operating system. Every other folder reaches the host
// through these plain functions; nothing outside platform/ includes a POSIX header.
//
// File names: every function below that takes a file or directory name resolves it the
// DOS way before use (resolve_dos_path): `\` and `/` both separate, `c:` is the host
// drive, and a component that does not exist as written matches the first entry of its
// directory that equals it without regard to ASCII case (an exact match always wins).
//
// Shared folders (sticky and writable by every user, as /tmp): whatever the kernel's link
// protections are set to, every open that creates, truncates or writes a file follows a
// symbolic link there only when the user or the folder's owner owns it, and opens neither
// an existing file of another user there nor a regular file with a second link (another
// user's name for the user's own file); it fails with EACCES instead. Case matching there
// never takes another user's entry for the name typed.
//
// FIFOs: no open that creates or writes waits on a FIFO before the rules above allow it: a
// FIFO without a reader is looked at first, and only one the rules allow is then opened as
// a pipe is, waiting for its reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

// Host limits: the longest file name (a component) and the longest path, terminator
// excluded. They replace the DOS limits of 12 and 64 characters everywhere.
constexpr size_t name_max = 255;
constexpr size_t path_max = 4095;

// ---------------------------------------------------------------- environment, process

// Value of an environment variable, or nullptr when it is not set.
const char* env_get(const char* name);

// Real path of the running executable (links resolved), "" when the system cannot tell.
std::string executable_path();

// Ends the process with a status, after removing every file made by file_create_temporary
// and not removed yet: however the run ends, it leaves none behind.
[[noreturn]] void process_exit(int status);

// Run first, before anything is opened: each of handles 0, 1 and 2 that is closed is opened
// on /dev/null, so that no file of the program can become a standard stream.
void standard_handles_reserve();

// Installed once at start: SIGINT, SIGTERM and SIGHUP end the command running now with all
// it started, remove every file made by file_create_temporary and not removed yet, and end
// the process with 128 + the signal's number. SIGXFSZ and SIGPIPE are ignored, so a write
// past the file-size limit or into a pipe without a reader fails (EFBIG, EPIPE) instead of
// ending the process.
void interruption_install();

// What an interruption prints on standard error before the process ends: the `size` bytes of
// `text` (at most 512), copied, until the next call; nullptr prints nothing. The handler
// only writes out a text made whole beforehand, so what it prints is never half replaced.
void interruption_text(const char* text, size_t size);

// Writes bytes straight to the standard error handle, bypassing every stream buffer.
void write_stderr_raw(const char* text, size_t n);

// Maps in the pages of a large block at once, ahead of use: one call instead of a page
// fault for every page the block's first use touches. Best effort; nothing on failure.
void memory_prefault(void* block, size_t size);

// A block of memory that grows as it is filled, up to a limit fixed when it is made: the
// address space is taken at once and the memory behind it in steps, each made in one call
// instead of a page fault for every page. Growing never moves the block; its bytes are
// zero when first made usable. Its pages are small ones: on the virtual machines this runs
// on, a huge page that a process gives up is soon given back to the host, and making one
// again then costs some 6.5 ms instead of 0.4 (two runs in five at a million names).
class growing_block {
  public:
    growing_block() = default;
    explicit growing_block(size_t limit);
    growing_block(growing_block&& other) noexcept { *this = std::move(other); }
    growing_block& operator=(growing_block&& other) noexcept;
    growing_block(const growing_block&) = delete;
    growing_block& operator=(const growing_block&) = delete;
    ~growing_block();

    // Makes at least the first `size` bytes usable: false when that passes the limit or no
    // memory is left.
    bool reserve(size_t size);
    char* data() const { return bytes_; }
    size_t usable() const { return usable_; }

  private:
    char* bytes_ = nullptr;
    size_t limit_ = 0;
    size_t usable_ = 0;
};

// ---------------------------------------------------------------- time

// Local time of day in hundredths of a second since midnight, 0 … 8,639,999.
int32_t day_hundredths();

// Waits n hundredths of a second, sleeping on a monotonic clock, so a wait across
// midnight ends after the requested time like any other; a negative n waits one
// hundredth, 0 none. Always 0.
int wait_hundredths(int16_t n);

// A monotonic clock in hundredths of a second, for measuring intervals.
int64_t clock_hundredths();

// How many numbers a name made from the run number is tried under before a taken name is
// taken for a failure: the run's own, then spare ones.
constexpr int run_number_tries = 8;

// The number in the names of the work files, for try `attempt` (1 … run_number_tries) at a
// name: first the run's own, a 16-bit number fixed for the whole run, never 0, derived
// from the time and the pid, as names show it (a signed 16-bit value); then, where names
// made from it are taken (planted in a shared temp directory, or left by another run), a
// spare one of 65,536 or more drawn at random each call, so that no set of planted names
// can cover them.
long run_number(int attempt = 1);

// Test seam: the spare numbers become first, first + 1, … (0 draws them at random again).
void run_number_spare_override(uint32_t first);

// ---------------------------------------------------------------- paths

// Resolves a DOS-style path to a host path. Returns false (errno = ENOENT) when the path
// names a drive other than C:, the host file system. Never fails otherwise: components
// that match nothing stay as written, so a new file is created with the name as typed.
bool resolve_dos_path(std::string_view path, std::string& host);

// ---------------------------------------------------------------- files

// Stream open with C stdio modes; nullptr with errno set on failure.
FILE* file_open(const char* name, const char* mode);

// How the second, handle-level attempt of an open works (the stream wrapper's table).
enum class handle_mode { read_write, read, create_write, append };

// Opens a handle (binary; existing file unless create_write); −1 with errno on failure.
int handle_open(const char* name, handle_mode mode);

// A stream around a handle from handle_open; nullptr (handle closed) on failure.
FILE* stream_from_handle(int handle, handle_mode mode);

// The stream's place among the open streams, its handle (file descriptor): 0, 1 and 2 are
// the standard streams; −1 for nullptr.
int stream_slot(FILE* stream);

// True when the handle designates an open file.
bool handle_is_open(int handle);

// Makes the regular file behind a handle at least `size` bytes long, the new bytes zeros
// (a hole where the file system allows): 1 done, 0 no regular file (write the zeros
// instead), −1 on error.
int handle_zero_extend(int handle, uint64_t size);

// Moves a handle's position to `offset`; false on error.
bool handle_seek(int handle, uint64_t offset);

// Cuts the file at the handle's current offset (what the writes so far have left); 0 or −1.
int handle_cut(int handle);

// How a function below takes the name it is given: a DOS name, resolved first
// (resolve_dos_path), or a host path the program made itself in a directory it has
// resolved (a work file, a pipe file), used as written with no case matching.
enum class path_form { dos, host };

// Creates a new file that must not exist yet: a file or symbolic link of that name is
// never followed or overwritten. nullptr with errno (EEXIST when the name is taken). The
// stream writes; its handle also reads, so what was written can be read back.
FILE* file_create_exclusive(const char* name, path_form form);

// A temporary file of this run: created as file_create_exclusive does and removed by an
// interruption until file_remove removes it. nullptr with errno on failure.
FILE* file_create_temporary(const char* name, path_form form);

// Reopens a file the program created, without following a symbolic link; mode "rb", "wb"
// ("wb" truncates) or "rb+" (read and write in place). Only a regular file is opened, and
// at once: a FIFO of that name fails with ENXIO instead of waiting for a peer (a directory
// with EISDIR). nullptr with errno on failure.
FILE* file_reopen_nofollow(const char* name, const char* mode, path_form form);

// The absolute form of a host path: a relative one after the current directory. False when
// the current directory cannot be told.
bool host_absolute_path(std::string_view host, std::string& absolute);

// Files of names that runs of the program at the same time may each want (the work file and
// the pipe files of a substitution), taken by a host path, as written. A run claims the name
// for as long as it uses the file: the file is created exclusively (as
// file_create_temporary does, so an interruption removes it) and locked (flock, exclusive)
// through the handle returned, which the run keeps open (close-on-exec). A file of that name
// that another live run holds is waited for, `wait_hundredths` at most (EBUSY then); one that
// no run holds (left by a run that ended abruptly, or anything but a regular file) is removed
// first, a link itself and never its target. −1 with errno when the name cannot be claimed
// (the error of the create or of the removal, EBUSY for a name this run holds already).
int host_file_claim(const char* host, int32_t wait_hundredths);

// Removes a claimed file (while it is still the one the run locked) and closes its handle.
void host_file_unclaim(int handle, const char* host);

// Access test for reading: true when the name exists and may be read.
bool file_readable(const char* name);

// Write-permission test: true when the file exists and may be written.
bool file_writable(const char* name);

// Removes a file; 0, or −1 with errno. A temporary file of this run is forgotten once gone.
int file_remove(const char* name, path_form form);

// ---------------------------------------------------------------- directories, drives

// Current directory as "c:" followed by the host path (for example "c:/work"); false
// when it cannot be determined.
bool current_directory(std::string& out);

// Changes the current directory (resolved); 0, or −1 when it cannot be entered.
int change_directory(const char* path);

// A handle on the current directory to come back to (directory_return), whatever happens
// to its path meanwhile: renamed, or a folder above it made unsearchable. −1 (errno) when
// none can be had.
int directory_hold_current();

// Makes the directory of a handle from directory_hold_current current again, and closes
// the handle: 0, or −1 when it cannot be entered (it stays closed).
int directory_return(int held);

// Letter of the current drive: always 'C', the host file system.
char current_drive_letter();

// Selects drive number n (1 = A); only 3 (C) exists. 0, or −1 for any other drive.
int select_drive(int n);

// Calls visit(name, lowered, length) for every entry of the current directory, "." and ".."
// included, in the order the host returns them: its name as the host spells it and in
// lower case, zeros after it to its next 8 bytes, just written a word of 8 bytes at a
// time (copied in the same words, it is handed on from the processor's stores instead of
// waited for). Returns the count of entries, or −1 when the directory cannot be read. The
// names are remembered in the same pass, so that a name of the listing typed in another
// case (a lower-case one) is later resolved without reading the directory again, while
// the directory stays as it was.
long list_current_directory(
    const std::function<void(const char* name, const char* lowered, size_t length)>& visit);

// Free bytes of drive number n (1 = A) as the platform reports them: the temp directory's
// file system for the host drive; −1 for a drive that does not exist.
int64_t drive_free_bytes(int n);

// Test seam: makes drive_free_bytes return `bytes` for every drive (−1 restores the real
// query). For tests that need a full disk without filling one.
void drive_free_bytes_override(int64_t bytes);

// The directory for temporary files: TEMP, else TMPDIR, else "/tmp".
std::string temp_directory();

// ---------------------------------------------------------------- images and block devices

// A handle's own position, for reads and writes that move it on (a pipe, a terminal, a
// stream read in order), in place of a byte offset.
constexpr uint64_t at_position = UINT64_MAX;

// One read or write of up to n bytes at byte `offset` of a handle without moving its
// position, or at its position (at_position), moving it on: the count moved, 0 at the end of
// a file, −1 with errno on an error. A short count is not retried; an interrupted call is.
long handle_read(int handle, void* buffer, size_t n, uint64_t offset = at_position);
long handle_write(int handle, const void* buffer, size_t n, uint64_t offset = at_position);

void handle_close(int handle);

// Makes n bytes at `to_offset` of the regular file behind `to` share the storage of the n
// bytes at `from_offset` of `from`, inside the kernel, where the file system shares data
// between files (XFS with reflink, btrfs): a clone, as sparse as its source, that takes no
// space and reads no byte. True when done; false with errno and nothing done where it
// cannot be: another file system or two of them, offsets or a length not of whole blocks of
// the file system (but for a length that reaches the end of `from`), ranges that overlap.
bool handle_clone(int from, uint64_t from_offset, int to, uint64_t to_offset, uint64_t n);

// Where a file keeps its bytes: from byte `offset` on, the length (at most n) of the run of
// data or of hole that starts there, and in `hole` which one it is. A hole reads as zeros
// and takes no space. A file system that cannot tell, or a handle that is no regular file,
// has data everywhere, and so has every byte past the end of the file (a read there finds
// the end). The handle's position stays.
uint64_t handle_extent(int handle, uint64_t offset, uint64_t n, bool& hole);

// Makes n bytes at `offset` of a handle read back as zeros without writing them: a hole
// punched into a regular file (its size unchanged), the range of a block device zeroed by
// the device. The bytes made zero, fewer on an error (errno set); −1 with nothing done when
// the file system or device cannot (then the caller writes the zeros).
int64_t handle_zero_range(int handle, uint64_t offset, uint64_t n);

// Makes what was written through the handle durable on its device: 0, or −1 with errno.
int handle_flush(int handle);

// Starts writing bytes offset … offset + n − 1 written through the handle to its device and
// returns without waiting for them, so that a later handle_flush finds less to wait for. A
// hint only: where the kernel cannot, nothing happens, and handle_flush reports any error.
void handle_write_behind(int handle, uint64_t offset, uint64_t n);

// Reads n bytes at byte `offset` of a handle from the device, not from the page cache:
// directly (O_DIRECT) where the file takes it and the buffer, offset and n are aligned to
// its blocks (a buffer aligned to 4 KiB, offsets and sizes of whole sectors suit most);
// elsewhere the range's cached pages, clean after a flush, are dropped first and the read
// goes through the cache. The bytes read, fewer only at the end of the file (errno 0) or on
// an error (errno set).
size_t handle_read_uncached(int handle, void* buffer, size_t n, uint64_t offset);

// Test seam for the reads, writes, clones, hole queries, zeroings and flushes above,
// one fault at a time, as a drive with a bad spot gives it: on the handles that backing_open
// opens of the file `device`/`inode` (as file_facts gives them), a read, write or zeroing
// that reaches byte `at` moves (or zeroes) the bytes before it and fails there with EIO, as
// a bad sector does, a clone that would reach it is refused, and no hole covers that byte (a
// bad sector holds data);
// their flushes fail with EIO when flush_fails (only the next one with flush_once, as a
// device that recovers). Clones between any two files are refused when copy_refused,
// and zeroing without writing everywhere when zeroing_refused, as by a file system that
// cannot punch holes. A bad byte with `failures` fails that many times, then is good (0:
// it fails every time). With stores_other, the byte `at` is not bad: a write or zeroing that
// reaches it reports success but the 512 bytes around it keep other bytes than those
// given, as a card that claims more than it holds does. A default backing_fault removes the
// fault.
struct backing_fault {
    uint64_t device = 0, inode = 0;
    uint64_t at = UINT64_MAX;
    unsigned failures = 0;
    bool stores_other = false;
    bool flush_fails = false;
    bool flush_once = false;
    bool copy_refused = false;
    bool zeroing_refused = false;
};
void backing_fault_override(const backing_fault& fault);

enum class file_kind { missing, regular, directory, block_device, other };

// What the status of a file tells: its kind, the file system object (device and inode), a
// block device's number, its size in bytes (a regular file's length, a block device's
// capacity, 0 for anything else), a block device's logical block size (512 otherwise) and
// the block in which the file system stores and frees the file's data (st_blksize: 4 KiB on
// most).
struct file_facts {
    file_kind kind = file_kind::missing;
    uint64_t device = 0, inode = 0, rdev = 0, size = 0;
    uint32_t block_size = 512;
    uint32_t io_block = 512;
};

// The facts of an open handle, or of a file by its name in either form (links followed; by
// name, a block device's capacity from sysfs and its block size left at 512). False with
// errno when the status cannot be read.
bool handle_facts(int handle, file_facts& facts);
bool path_facts(const char* name, file_facts& facts, path_form form);

// Where a block device lies, from /sys/dev/block/MAJ:MIN: the whole disk's device number
// and the byte where the device starts on it (a partition's start; 0 for a whole disk), and
// whether that disk is a loop device. False when sysfs does not tell.
struct disk_place {
    uint64_t disk = 0, start = 0;
    bool loop = false;
};
bool block_device_place(uint64_t rdev, disk_place& place);

// The file behind a loop device, asked through a handle of the device or of one of its
// partitions (`disk`, the loop device's number): the file's device and inode, the byte of
// it where the loop device begins, and its host path when sysfs still names that file
// (empty otherwise). False when the handle is no loop device.
struct loop_backing {
    uint64_t device = 0, inode = 0, offset = 0;
    std::string path;
};
bool loop_device_backing(int handle, uint64_t disk, loop_backing& backing);

// ---------------------------------------------------------------- volumes on volumes

// Where the bytes of a block device finally lie, loop devices followed to the end of their
// chain (a loop device over a partition of a loop device over a file, …): in a regular file
// (kind regular: its device and inode) or on a disk that is no loop device (kind
// block_device: the disk's number in rdev), from byte `start` of it on; a partition lies on
// its disk. From sysfs, and from the loop driver where a loop device may be opened. False
// when neither tells (a loop device whose file sysfs names no more and that may not be
// opened).
struct storage_end {
    file_kind kind = file_kind::missing;
    uint64_t device = 0, inode = 0, rdev = 0, start = 0;
};
bool block_device_end(uint64_t rdev, storage_end& end);

// True when the system uses the volume that a regular file or a block device holds, so that
// writing it could corrupt a mounted file system: a block device that is mounted or held
// exclusively (by a mount in any namespace, a device built on it, swap, another program's
// exclusive open), as is the disk of a partition that is and a partition of a disk that is;
// any device or file a block device lies on, down its chain of loop devices, that is; and
// for each of these, a loop device over it (a file matched by device and inode, not by name;
// a device by a range that meets it) that is in use, loop devices over loop devices followed.
// A loop device only attached is no use. A device is asked by an exclusive open of its node
// where that may be opened, so ask before opening the drive's own backing exclusively; where
// it may not (no permission), holders in sysfs and mounts in /proc/self/mountinfo tell, which
// miss mounts of other namespaces.
bool volume_in_use(const file_facts& facts);

// The file that holds the data of a file on overlayfs while the upper layer has no copy of
// it: its host path in the first lower layer that has it, found from the mount's options in
// /proc/self/mountinfo (with metacopy=on an upper copy may hold the metadata alone, and the
// lower file still counts). False when the file lies on no overlayfs, has its own copy in the
// upper layer, or its layers cannot be found (folders the mount was given by relative paths).
bool overlay_lower_file(const char* host, std::string& lower);

// A host path that names the very file open as `handle` while it is open, for the questions
// above that take a path.
std::string handle_host_path(int handle);

// Opens the image file or block device behind a drive by its host path, as written:
// read-only, or read-write without creating or truncating, a block device then claimed
// exclusively (EBUSY when it is mounted or held) and the rules of shared folders kept as
// for every file the program writes (EACCES). −1 with errno on failure.
int backing_open(const char* host, bool write);

// Takes the advisory lock (flock) of the file behind a handle, shared or exclusive,
// without waiting: 1 taken, 0 held by another, −1 on error.
int handle_try_lock(int handle, bool exclusive);

// ---------------------------------------------------------------- screen

// The terminal screen: the controlling terminal with the platform's own cursor model
// (rows 0–24), standard error when there is none, or an in-memory 80×25 screen in tests.
void screen_clear();
void screen_get_cursor(int& row, int& col);
void screen_set_cursor(int row, int col);
// Writes one character at the cursor without moving it.
void screen_write_char(char c);
// Writes out what the screen holds back: without a terminal, a line is written when it
// ends.
void screen_flush();

// Test seam: switches the screen to an in-memory 80×25 page, blank, cursor at 0,0.
void screen_use_memory();
// Text of one row of the in-memory page, 80 characters.
std::string screen_memory_row(int row);

// ---------------------------------------------------------------- command interpreter

// Runs one command line through /bin/sh -c and waits for it; its exit status, or −1. The
// command runs in a process group of its own (an interruption ends the whole group), led by
// a supervising process, and whatever it starts ends when it ends and when the program ends,
// however the program ends: the command runs in a PID namespace of its own where the kernel
// gives one (inside a user namespace of its own, mapping the user's ids to themselves, where
// that takes no privileges), whose processes all end with it; elsewhere the supervisor is the
// subreaper of every process the command orphans and ends them, which it cannot do once it
// is killed itself. With max_file_bytes ≥ 0 the command and all it starts may write no file
// past that size.
int shell_run(const char* command_line, int64_t max_file_bytes = -1);

// Test seam: false runs commands without a PID namespace of their own, as where the kernel
// gives none; true restores the default.
void shell_namespaces_override(bool allowed);

// The file-size limit of this process in bytes, −1 when there is none.
int64_t file_size_limit();

// The text quoted as one word for the shell (so `~` stays a plain file name).
std::string shell_quote(std::string_view text);
