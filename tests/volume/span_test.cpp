// Which object holds a file's bytes, from the facts the platform gives: names of one image,
// loop devices over it and partitions of one disk are one object where their bytes meet.
#include <gtest/gtest.h>

#include <string>

#include "volume/volume.h"

namespace {

constexpr uint64_t mib = 1 << 20;

file_facts regular(uint64_t device, uint64_t inode, uint64_t size) {
    file_facts f;
    f.kind = file_kind::regular;
    f.device = device;
    f.inode = inode;
    f.size = size;
    return f;
}

file_facts block_device(uint64_t rdev, uint64_t size) {
    file_facts f;
    f.kind = file_kind::block_device;
    f.rdev = rdev;
    f.size = size;
    return f;
}

// What a name reaches: its facts, its place on a disk and the loop backing behind that disk.
struct named {
    file_facts facts;
    bool placed = false;
    disk_place place;
    bool looped = false;
    loop_backing loop;
    storage_span span() const {
        return span_of(facts, placed ? &place : nullptr, looped ? &loop : nullptr);
    }
};

named image(uint64_t inode) {
    return named{regular(8, inode, 64 * mib)};
}
// A loop device (or its partition starting `start` bytes in) over image `inode` from byte
// `offset` of it.
named loop_over(uint64_t inode, uint64_t offset, uint64_t start, uint64_t size) {
    return named{block_device(start ? 259 : 7, size), true, disk_place{7, start, true}, true,
                 loop_backing{8, inode, offset, ""}};
}
// A disk (8:0) or one of its partitions.
named disk_part(uint64_t rdev, uint64_t start, uint64_t size) {
    return named{block_device(rdev, size), true, disk_place{0x800, start, false}};
}

TEST(StorageSpan, NamesOfOneObjectMeetWhereTheirBytesDo) {
    struct Case {
        const char* name;
        named a, b;
        bool meet;
    };
    const Case cases[] = {
        {"an image and itself", image(5), image(5), true},
        {"two images", image(5), image(6), false},
        {"an empty image and itself", named{regular(8, 5, 0)}, named{regular(8, 5, 0)}, true},
        {"the same inode on another file system", image(5), named{regular(9, 5, 64 * mib)}, false},
        {"a loop device and its backing", image(5), loop_over(5, 0, 0, 64 * mib), true},
        {"a loop device over another file", image(6), loop_over(5, 0, 0, 64 * mib), false},
        {"a loop device at an offset and its backing", image(5), loop_over(5, 32 * mib, 0, mib),
         true},
        {"two loop devices over disjoint parts", loop_over(5, 0, 0, mib), loop_over(5, mib, 0, mib),
         false},
        {"two loop devices whose parts meet by a byte", loop_over(5, 0, 0, mib),
         loop_over(5, mib - 1, 0, mib), true},
        {"a loop partition and the loop device", loop_over(5, 0, 0, 64 * mib),
         loop_over(5, 0, 2 * mib, mib), true},
        {"a loop partition and a loop device over the rest", loop_over(5, 0, 2 * mib, mib),
         loop_over(5, 3 * mib, 0, mib), false},
        {"a disk and its partition", disk_part(0x800, 0, 64 * mib), disk_part(0x801, mib, 8 * mib),
         true},
        {"two partitions of one disk", disk_part(0x801, mib, 8 * mib),
         disk_part(0x802, 9 * mib, 8 * mib), false},
        {"a disk unknown to sysfs and itself", named{block_device(0x810, mib)},
         named{block_device(0x810, mib)}, true},
        {"a file is no disk", image(0x800), disk_part(0x800, 0, mib), false},
        {"a character device holds nothing", named{file_facts{file_kind::other}},
         named{file_facts{file_kind::other}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(spans_meet(c.a.span(), c.b.span()), c.meet);
        EXPECT_EQ(spans_meet(c.b.span(), c.a.span()), c.meet);
    }
}

TEST(StorageSpan, ALoopPartitionLiesInTheFileAtBothOffsets) {
    storage_span s = loop_over(5, 3 * mib, 2 * mib, mib).span();
    EXPECT_EQ(s.kind, storage_span::holder::file);
    EXPECT_EQ(s.inode, 5u);
    EXPECT_EQ(s.start, 5 * mib);
    EXPECT_EQ(s.length, mib);
}

}  // namespace
