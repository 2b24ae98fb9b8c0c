// A read-only image whose chosen 4 KiB blocks fail as a bad medium's do: the image lies in a
// squashfs of 4 KiB blocks, mounted through a loop device. Random data is stored as it is (it
// does not compress); each bad block holds text that compresses, and is made unreadable
// (EIO, every time it is read) by a corrupted checksum. A bad block is followed by a good one.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/support/harness.h"

class bad_medium {
  public:
    // An image of `sectors` sectors in `dir` whose 4 KiB blocks `bad_blocks` cannot be read.
    bad_medium(const harness::temp_dir& dir, long sectors, const std::vector<long>& bad_blocks)
        : dir_(dir) {
        data_.assign(sectors * 512, '\0');
        std::mt19937_64 random(29);
        for (size_t i = 0; i < data_.size(); i += 8) {
            uint64_t word = random();
            std::memcpy(data_.data() + i, &word, 8);
        }
        std::string text;
        while (text.size() < 4096) text += "a block that compresses ";
        for (long b : bad_blocks) data_.replace(b * 4096, 4096, text, 0, 4096);
        dir.mkdir("medium");
        dir.write("medium/disk.img", data_);
        std::string make = "mksquashfs " + (dir / "medium") + " " + (dir / "fs.sqfs") +
                           " -b 4096 -no-fragments -noappend -quiet -comp gzip >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0) {
            why_ = "mksquashfs cannot make the image";
            return;
        }
        // A compressed block ends where the next block's data begins; its last four bytes are
        // the checksum of what it holds, and changing them makes it unreadable.
        std::string squash = dir.read("fs.sqfs");
        int fd = open((dir / "fs.sqfs").c_str(), O_WRONLY);
        for (long b : bad_blocks) {
            size_t end = squash.find(data_.substr((b + 1) * 4096, 64));
            if (end == std::string::npos || end < 100) {
                why_ = "mksquashfs laid the blocks out otherwise";
                break;
            }
            char sum[4];
            for (int i = 0; i < 4; ++i) sum[i] = static_cast<char>(~squash[end - 4 + i]);
            if (pwrite(fd, sum, 4, static_cast<off_t>(end - 4)) != 4) why_ = "cannot corrupt it";
        }
        close(fd);
        if (!why_.empty()) return;
        loop_ = std::make_unique<harness::loop_device>(dir / "fs.sqfs", "-r");
        if (loop_->path().empty()) {
            why_ = "no loop device here (needs root)";
            return;
        }
        dir.mkdir("mnt");
        if (mount(loop_->path().c_str(), (dir / "mnt").c_str(), "squashfs", MS_RDONLY, nullptr) !=
            0) {
            why_ = std::string("cannot mount a squashfs here: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
        // The bad sectors, found by reading each sector as a peer would.
        int in = open(path().c_str(), O_RDONLY);
        char one[512];
        for (long k = 0; k < sectors; ++k) {
            if (pread(in, one, 512, k * 512) != 512) bad_.push_back(k);
        }
        close(in);
    }
    ~bad_medium() {
        if (mounted_ && umount2((dir_ / "mnt").c_str(), 0) != 0) {
            ADD_FAILURE() << "cannot unmount the squashfs";
            umount2((dir_ / "mnt").c_str(), MNT_DETACH);
        }
    }
    bad_medium(const bad_medium&) = delete;
    bad_medium& operator=(const bad_medium&) = delete;

    // Why the medium cannot be made here; empty when it is.
    const std::string& skip_reason() const { return why_; }
    // The image on the medium, and what it holds where it can be read.
    std::string path() const { return dir_ / "mnt/disk.img"; }
    const std::string& data() const { return data_; }
    // The sectors that cannot be read, in order.
    const std::vector<long>& bad() const { return bad_; }

  private:
    const harness::temp_dir& dir_;
    std::string data_, why_;
    std::unique_ptr<harness::loop_device> loop_;
    bool mounted_ = false;
    std::vector<long> bad_;
};
