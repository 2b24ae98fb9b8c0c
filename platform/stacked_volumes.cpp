// Volumes stacked on files and devices: where a block device's bytes finally lie (loop
// devices followed to the end of their chain), whether the system uses a volume (mounted or
// held, through any loop device over it), and which file holds the data of a file on
// overlayfs. From sysfs, /proc/self/mountinfo and the devices themselves.
#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/sysfs.h"

namespace {

// No chain of loop devices is longer: the loop driver refuses cycles, and the kernel's own
// stack would not take deeper ones.
constexpr int chain_max = 32;
constexpr long overlayfs_magic = 0x794c7630;

// ---------------------------------------------------------------- sysfs

// A device number written MAJ:MIN; false for anything else.
bool device_number(const std::string& text, uint64_t& rdev) {
    char* colon = nullptr;
    unsigned long major_number = std::strtoul(text.c_str(), &colon, 10);
    if (colon == text.c_str() || *colon != ':') return false;
    char* end = nullptr;
    unsigned long minor_number = std::strtoul(colon + 1, &end, 10);
    if (end == colon + 1 || *end != '\0') return false;
    rdev = makedev(major_number, minor_number);
    return true;
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The disk a block device lies on and the byte where it starts there (0 for a disk).
bool disk_of(uint64_t rdev, uint64_t& disk, uint64_t& start) {
    uint64_t partition = 0, sectors = 0;
    disk = rdev;
    start = 0;
    if (!read_number(sysfs_block(rdev) + "/partition", partition) || partition == 0) {
        return exists(sysfs_block(rdev));
    }
    if (!device_number(first_line(sysfs_block(rdev) + "/../dev"), disk) ||
        !read_number(sysfs_block(rdev) + "/start", sectors))
        return false;
    start = sectors * 512;
    return true;
}

// The partitions of a disk.
std::vector<uint64_t> partitions_of(uint64_t disk) {
    std::vector<uint64_t> found;
    std::string dir = sysfs_block(disk) + "/";
    DIR* d = opendir(dir.c_str());
    if (!d) return found;
    while (dirent* e = readdir(d)) {
        uint64_t rdev = 0;
        std::string entry = dir + e->d_name;
        if (e->d_name[0] != '.' && exists(entry + "/partition") &&
            device_number(first_line(entry + "/dev"), rdev)) {
            found.push_back(rdev);
        }
    }
    closedir(d);
    return found;
}

// Every attached loop device.
std::vector<uint64_t> loop_devices() {
    std::vector<uint64_t> found;
    DIR* d = opendir("/sys/block");
    if (!d) return found;
    while (dirent* e = readdir(d)) {
        uint64_t rdev = 0;
        std::string entry = std::string("/sys/block/") + e->d_name;
        if (std::strncmp(e->d_name, "loop", 4) == 0 && exists(entry + "/loop") &&
            device_number(first_line(entry + "/dev"), rdev)) {
            found.push_back(rdev);
        }
    }
    closedir(d);
    return found;
}

// The device node of a block device, as udev names it, when it is that device.
std::string node_of(uint64_t rdev) {
    std::string uevent = sysfs_block(rdev) + "/uevent";
    int fd = open(uevent.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char text[4096];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    std::string all(text, n > 0 ? static_cast<size_t>(n) : 0);
    size_t at = all.find("DEVNAME=");
    if (at == std::string::npos) return {};
    std::string node = "/dev/" + all.substr(at + 8, all.find('\n', at) - at - 8);
    struct stat st;
    if (stat(node.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != rdev) return {};
    return node;
}

// What a loop device lies on: a file (device and inode) or a block device (rdev), from byte
// `offset` of it on.
struct loop_target {
    bool block = false;
    uint64_t device = 0, inode = 0, rdev = 0, offset = 0;
};

// The target of loop device `loop`: from the path sysfs names, while that path still reaches
// it; else from the driver, where the device may be opened.
bool target_of(uint64_t loop, loop_target& t) {
    const std::string dir = sysfs_block(loop) + "/loop/";
    std::string path = first_line(dir + "backing_file");
    struct stat st;
    if (!read_number(dir + "offset", t.offset)) t.offset = 0;
    if (!path.empty() && stat(path.c_str(), &st) == 0) {
        t.block = S_ISBLK(st.st_mode);
        t.device = st.st_dev;
        t.inode = st.st_ino;
        t.rdev = t.block ? st.st_rdev : 0;
        // The path names the file the driver holds unless the name was taken over since:
        // the driver's own answer settles it where the device opens.
    }
    std::string node = node_of(loop);
    int fd = node.empty() ? -1 : open(node.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        loop_info64 info{};
        bool asked = ioctl(fd, LOOP_GET_STATUS64, &info) == 0;
        close(fd);
        if (asked) {
            t.device = kernel_device_number(info.lo_device);
            t.inode = info.lo_inode;
            t.rdev = kernel_device_number(info.lo_rdevice);
            t.block = t.rdev != 0;
            t.offset = info.lo_offset;
            return true;
        }
    }
    return !path.empty() && t.inode != 0;
}

// ---------------------------------------------------------------- mounts

struct mount_entry {
    uint64_t device = 0;  // the mounted file system's device number
    std::string root;     // the folder of that file system the mount shows
    std::string point;    // where it is mounted
    std::string type;
    std::string options;  // the file system's own options, escapes kept
};

// The kernel's octal escapes (\ooo) decoded.
std::string unescaped(const std::string& text) {
    std::string out;
    for (size_t k = 0; k < text.size(); ++k) {
        if (text[k] == '\\' && k + 3 < text.size() && text[k + 1] >= '0' && text[k + 1] <= '3' &&
            text[k + 2] >= '0' && text[k + 2] <= '7' && text[k + 3] >= '0' && text[k + 3] <= '7') {
            out += static_cast<char>((text[k + 1] - '0') * 64 + (text[k + 2] - '0') * 8 +
                                     (text[k + 3] - '0'));
            k += 3;
        } else {
            out += text[k];
        }
    }
    return out;
}

std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    size_t at = 0;
    while (at < line.size()) {
        size_t end = line.find(' ', at);
        if (end == std::string::npos) end = line.size();
        words.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    return words;
}

// The mounts of this process's namespace, in the order of the table.
std::vector<mount_entry> read_mounts() {
    std::vector<mount_entry> mounts;
    int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return mounts;
    std::string all;
    char buffer[65536];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        all.append(buffer, static_cast<size_t>(n));
    close(fd);
    for (size_t at = 0; at < all.size();) {
        size_t end = all.find('\n', at);
        if (end == std::string::npos) end = all.size();
        std::vector<std::string> w = words_of(all.substr(at, end - at));
        at = end + 1;
        // id parent MAJ:MIN root point options [optional fields…] - type source options
        size_t dash = 6;
        while (dash < w.size() && w[dash] != "-") ++dash;
        mount_entry m;
        if (w.size() < 5 || dash + 3 >= w.size() || !device_number(w[2], m.device)) continue;
        m.root = unescaped(w[3]);
        m.point = unescaped(w[4]);
        m.type = w[dash + 1];
        m.options = w[dash + 3];
        mounts.push_back(std::move(m));
    }
    return mounts;
}

// ---------------------------------------------------------------- in use

// True when a block device itself is held: another program's exclusive open, a mount in any
// namespace, a device built on it, swap. Asked of the device with an exclusive open where it
// may be opened; else from sysfs and this namespace's mounts: a holder, or a mount of the
// device, of a partition of it, or of its disk.
bool held(uint64_t rdev, const std::vector<mount_entry>& mounts) {
    std::string node = node_of(rdev);
    int fd = node.empty() ? -1 : open(node.c_str(), O_RDONLY | O_EXCL | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return false;
    }
    if (errno == EBUSY) return true;
    uint64_t disk = rdev, start = 0;
    disk_of(rdev, disk, start);
    std::vector<uint64_t> concerned = partitions_of(rdev);
    concerned.push_back(rdev);
    if (disk != rdev) concerned.push_back(disk);
    for (uint64_t d : concerned) {
        DIR* holders = opendir((sysfs_block(d) + "/holders").c_str());
        bool any = false;
        while (holders && !any) {
            dirent* e = readdir(holders);
            if (!e) break;
            any = e->d_name[0] != '.';
        }
        if (holders) closedir(holders);
        if (any) return true;
        for (const auto& m : mounts) {
            if (m.device == d) return true;
        }
    }
    return false;
}

// True when two ranges of bytes of block devices share a byte: a device and a partition of
// it, or one device (a loop device's target is a device from its offset on).
bool devices_meet(uint64_t a, uint64_t b) {
    uint64_t disk_a = a, disk_b = b, start = 0;
    disk_of(a, disk_a, start);
    disk_of(b, disk_b, start);
    return a == b || disk_a == b || disk_b == a;
}

// One question whether a volume is in use: the mounts read once, and the devices of the
// volume's own chain, which are the volume itself and not something stacked on it.
struct in_use_search {
    std::vector<mount_entry> mounts = read_mounts();
    std::vector<uint64_t> own;

    bool is_own(uint64_t rdev) const {
        for (uint64_t d : own) {
            if (d == rdev) return true;
        }
        return false;
    }

    // True when a loop device over the object (a file by device and inode, a block device by
    // a range that meets it), other than one of the chain's own, is in use.
    bool used_loop_over(bool block, uint64_t device, uint64_t inode, uint64_t rdev, int depth) {
        if (depth > chain_max) return false;
        for (uint64_t loop : loop_devices()) {
            loop_target t;
            if (is_own(loop) || !target_of(loop, t)) continue;
            bool over = block ? t.block && devices_meet(t.rdev, rdev)
                              : !t.block && t.device == device && t.inode == inode;
            if (over && (held(loop, mounts) || used_loop_over(true, 0, 0, loop, depth + 1)))
                return true;
        }
        return false;
    }
};

// ---------------------------------------------------------------- overlayfs

// The layers of an overlayfs mount from its options: the upper folder and the lower ones in
// the order they are looked in (data-only layers, after "::", hold no names and count not).
struct overlay_layers {
    std::string upper;
    std::vector<std::string> lower;
    bool metacopy = false;  // an upper file may hold the metadata alone, its data still below
};

// Splits at `separator` where no backslash stands before it, the backslashes of such escapes
// dropped.
std::vector<std::string> split_escaped(const std::string& text, char separator) {
    std::vector<std::string> parts(1);
    for (size_t k = 0; k < text.size(); ++k) {
        if (text[k] == '\\' && k + 1 < text.size()) {
            parts.back() += text[++k];
        } else if (text[k] == separator) {
            parts.emplace_back();
        } else {
            parts.back() += text[k];
        }
    }
    return parts;
}

// The layers from the mount's options as the kernel shows them: options apart at every comma
// (one inside a value is shown \054), each value's octal escapes decoded, then the lower
// folders apart at every colon without a backslash before it, as the mount took them. A
// folder given by a relative path names no folder here and finds nothing.
overlay_layers layers_of(const std::string& options) {
    overlay_layers layers;
    std::vector<std::string> all(1);
    for (char c : options) {
        if (c == ',')
            all.emplace_back();
        else
            all.back() += c;
    }
    for (const std::string& option : all) {
        std::string value = unescaped(option.substr(option.find('=') + 1));
        if (option.rfind("upperdir=", 0) == 0) {
            layers.upper = value;
        } else if (option.rfind("lowerdir=", 0) == 0) {
            size_t data = value.find("::");
            for (const auto& dir : split_escaped(value.substr(0, data), ':'))
                if (!dir.empty()) layers.lower.push_back(dir);
        } else if (option.rfind("lowerdir+=", 0) == 0) {
            layers.lower.push_back(value);
        } else if (option == "metacopy=on") {
            layers.metacopy = true;
        }
    }
    return layers;
}

// True when `path` lies in folder `dir` (or is it); `rest` receives what follows.
bool inside(const std::string& path, const std::string& dir, std::string& rest) {
    if (dir == "/") {
        rest = path;
        return true;
    }
    if (path.compare(0, dir.size(), dir) != 0) return false;
    if (path.size() != dir.size() && path[dir.size()] != '/') return false;
    rest = path.substr(dir.size());
    return true;
}

}  // namespace

bool block_device_end(uint64_t rdev, storage_end& end) {
    uint64_t start = 0;
    for (int depth = 0; depth < chain_max; ++depth) {
        uint64_t disk = 0, in_disk = 0;
        if (!disk_of(rdev, disk, in_disk)) return false;
        start += in_disk;
        if (!exists(sysfs_block(disk) + "/loop")) {
            end = storage_end{file_kind::block_device, 0, 0, disk, start};
            return true;
        }
        loop_target t;
        if (!target_of(disk, t)) return false;
        start += t.offset;
        if (!t.block) {
            end = storage_end{file_kind::regular, t.device, t.inode, 0, start};
            return true;
        }
        rdev = t.rdev;
    }
    return false;
}

bool volume_in_use(const file_facts& facts) {
    in_use_search search;
    if (facts.kind == file_kind::regular) {
        return search.used_loop_over(false, facts.device, facts.inode, 0, 0);
    }
    if (facts.kind != file_kind::block_device) return false;
    // The device, and every device and file it lies on down its chain of loop devices, with
    // whatever else is stacked on each. From a partition down to its disk only the disk's
    // own holders count, which the partition's exclusive open meets: a sibling partition
    // in use shares no byte with it.
    uint64_t rdev = facts.rdev;
    for (int depth = 0; depth < chain_max; ++depth) {
        search.own.push_back(rdev);
        if (held(rdev, search.mounts) || search.used_loop_over(true, 0, 0, rdev, 0)) return true;
        uint64_t disk = 0, start = 0;
        loop_target t;
        if (!disk_of(rdev, disk, start) || !exists(sysfs_block(disk) + "/loop") ||
            !target_of(disk, t)) {
            return false;
        }
        search.own.push_back(disk);
        if (!t.block) return search.used_loop_over(false, t.device, t.inode, 0, 0);
        rdev = t.rdev;
    }
    return false;
}

bool overlay_lower_file(const char* host, std::string& lower) {
    char real[path_max + 1];
    struct statfs fs;
    if (!realpath(host, real) || statfs(real, &fs) != 0 || fs.f_type != overlayfs_magic) {
        return false;
    }
    // The mount the file lies in: the last of those whose point is the longest prefix.
    const std::vector<mount_entry> mounts = read_mounts();
    const mount_entry* found = nullptr;
    std::string rest, candidate;
    for (const auto& m : mounts) {
        if (inside(real, m.point, candidate) && (!found || m.point.size() >= found->point.size())) {
            found = &m;
            rest = candidate;
        }
    }
    if (!found || found->type != "overlay") return false;
    std::string name = (found->root == "/" ? "" : found->root) + rest;
    overlay_layers layers = layers_of(found->options);
    struct stat st;
    // A copy in the upper layer holds the data, unless it may be the metadata alone.
    if (!layers.upper.empty() && lstat((layers.upper + name).c_str(), &st) == 0 &&
        !layers.metacopy) {
        return false;
    }
    for (const auto& dir : layers.lower) {
        if (lstat((dir + name).c_str(), &st) == 0) {
            lower = dir + name;
            return S_ISREG(st.st_mode);
        }
    }
    return false;
}
