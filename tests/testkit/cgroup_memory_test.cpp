// The cgroup memory limit read from a file tree laid out as Linux lays out
// /proc/self and the cgroup file systems, and the usable memory it bounds.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "testkit/process/internal/cgroup_memory_linux.hpp"
#include "testkit/system/files.hpp"
#include "testkit/system/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testkit::detail::cgroup_memory_limit;
#ifdef __linux__
using testkit::detail::usable_memory;
#endif

// In a mountinfo line the fourth field is the directory of the file system that is mounted, the
// fifth the mount point, and the type follows the lone dash. With "/" mounted at /sys/fs/cgroup,
// the cgroup /job has its files in /sys/fs/cgroup/job.
constexpr const char* kV2Mount =
    "35 24 0:30 / /sys/fs/cgroup rw,nosuid shared:9 - cgroup2 cgroup2 rw,nsdelegate\n";
// Version 2 is mounted here too, but the rows that use these mounts keep their limits under the
// version 1 mount whose last field lists memory. Taking the first mount, or the first of type
// cgroup, would lead to unified or cpu, where the rows put no files.
constexpr const char* kHybridMounts =
    "30 24 0:26 / /sys/fs/cgroup/unified rw shared:10 - cgroup2 cgroup2 rw\n"
    "31 24 0:27 / /sys/fs/cgroup/cpu rw shared:11 - cgroup cgroup rw,cpu\n"
    "32 24 0:28 / /sys/fs/cgroup/memory rw shared:12 - cgroup cgroup rw,memory\n";

struct CgroupCase {
  const char* name;
  const char* mountinfo;
  const char* cgroup;  // /proc/self/cgroup
  // Paths under the fake root and their contents. They must stay relative: joining an absolute
  // path with operator/ would discard the root and write to the machine's real tree.
  std::vector<std::pair<const char*, const char*>> files;
  // Empty when no file sets a bound, which differs from a limit of zero bytes.
  std::optional<std::uint64_t> limit;
};

// GoogleTest finds this by ADL; without it a failing row would be shown as the raw bytes of the
// struct.
void PrintTo(const CgroupCase& c, std::ostream* os) { *os << c.name; }

class CgroupMemoryLimit : public testing::TestWithParam<CgroupCase> {};

// The files of `c` under a new temporary root.
testkit::TempDir fake_root(const CgroupCase& c) {
  testkit::TempDir root = testkit::TempDir::create();
  fs::create_directories(root.path() / "proc/self");
  testkit::write_file(root.path() / "proc/self/mountinfo", c.mountinfo);
  testkit::write_file(root.path() / "proc/self/cgroup", c.cgroup);
  for (const auto& [path, content] : c.files) {
    // write_file fails when the parent directory is missing, so it is made first. Making one that
    // already exists is no error, which lets several files share a cgroup's directory.
    fs::create_directories((root.path() / path).parent_path());
    testkit::write_file(root.path() / path, content);
  }
  // The caller owns the directory and has to keep the returned object for as long as it reads
  // below its path.
  return root;
}

TEST_P(CgroupMemoryLimit, IsTheLeastLimitOfTheProcesssCgroupAndItsAncestors) {
  const testkit::TempDir root = fake_root(GetParam());
  EXPECT_EQ(cgroup_memory_limit(root.path()), GetParam().limit);
}

// In the first row only job-7, the middle of three levels, holds a number, so 2147483648 bounds
// step as well; "max" sets no bound. In the container row the mounted directory /docker/abc is
// taken off /docker/abc/inner, which leaves /inner: the mount point's own memory.max, 3221225472,
// is then the parent's limit. The escaped blank is octal 040, so the files lie under "cg root". In
// version 1 rows the path comes from the line naming memory, not from "0::/".
INSTANTIATE_TEST_SUITE_P(
    Table, CgroupMemoryLimit,
    testing::Values(
        CgroupCase{"v2_limit_of_an_ancestor",
                   kV2Mount,
                   "0::/ci.slice/job-7/step\n",
                   {{"sys/fs/cgroup/ci.slice/memory.max", "max\n"},
                    {"sys/fs/cgroup/ci.slice/job-7/memory.max", "2147483648\n"},
                    {"sys/fs/cgroup/ci.slice/job-7/step/memory.max", "max\n"},
                    {"sys/fs/cgroup/ci.slice/job-7/step/memory.high", "max\n"}},
                   std::uint64_t{2147483648}},
        CgroupCase{"v2_high_below_max",
                   kV2Mount,
                   "0::/job\n",
                   {{"sys/fs/cgroup/job/memory.max", "4294967296\n"},
                    {"sys/fs/cgroup/job/memory.high", "1073741824\n"}},
                   std::uint64_t{1073741824}},
        // The least limit need not be the last one read: the ancestors come
        // before the cgroup, memory.max before memory.high.
        CgroupCase{"v2_ancestor_below_its_descendant",
                   kV2Mount,
                   "0::/ci.slice/job-7\n",
                   {{"sys/fs/cgroup/ci.slice/memory.max", "1073741824\n"},
                    {"sys/fs/cgroup/ci.slice/job-7/memory.max", "2147483648\n"}},
                   std::uint64_t{1073741824}},
        CgroupCase{"v2_high_above_max",
                   kV2Mount,
                   "0::/job\n",
                   {{"sys/fs/cgroup/job/memory.max", "1073741824\n"},
                    {"sys/fs/cgroup/job/memory.high", "4294967296\n"}},
                   std::uint64_t{1073741824}},
        CgroupCase{"v1_ancestor_below_its_descendant",
                   kHybridMounts,
                   "4:memory:/process_api/job\n0::/\n",
                   {{"sys/fs/cgroup/memory/process_api/memory.limit_in_bytes", "268435456\n"},
                    {"sys/fs/cgroup/memory/process_api/job/memory.limit_in_bytes", "536870912\n"}},
                   std::uint64_t{268435456}},
        CgroupCase{
            "v2_without_any_limit",
            kV2Mount,
            "0::/job\n",
            {{"sys/fs/cgroup/job/memory.max", "max\n"}, {"sys/fs/cgroup/job/memory.high", "max\n"}},
            std::nullopt},
        CgroupCase{"v1_memory_controller_beside_an_empty_v2",
                   kHybridMounts,
                   "4:memory:/process_api/job\n2:cpu:/\n0::/\n",
                   {{"sys/fs/cgroup/memory/process_api/job/memory.limit_in_bytes", "536870912\n"},
                    {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"}},
                   std::uint64_t{536870912}},
        // A container with a cgroup namespace of its own sees its cgroup as
        // "/" and its mount shows just that cgroup.
        CgroupCase{"container_whose_mount_shows_its_own_cgroup",
                   "40 30 0:30 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n",
                   "0::/docker/abc/inner\n",
                   {{"sys/fs/cgroup/memory.max", "3221225472\n"},
                    {"sys/fs/cgroup/inner/memory.max", "max\n"}},
                   std::uint64_t{3221225472}},
        CgroupCase{"mount_point_with_an_escaped_blank",
                   "35 24 0:30 / /cg\\040root rw - cgroup2 cgroup2 rw\n",
                   "0::/job\n",
                   {{"cg root/job/memory.max", "1048576\n"}},
                   std::uint64_t{1048576}},
        // The decoys lie where "/sys/fs/cgroup" joined with "/../outside"
        // leads, the mount point's parent and a sibling of the mount, and
        // where it would lead with ".." skipped.
        CgroupCase{"cgroup_outside_the_namespace_is_not_under_the_mount",
                   kV2Mount,
                   "0::/../outside\n",
                   {{"sys/fs/cgroup/cgroup.controllers", "memory\n"},
                    {"sys/fs/memory.max", "2097152\n"},
                    {"sys/fs/outside/memory.max", "1048576\n"},
                    {"sys/fs/cgroup/outside/memory.max", "3145728\n"}},
                   std::nullopt},
        CgroupCase{"no_cgroup_file_system",
                   "22 1 8:1 / / rw - ext4 /dev/vda rw\n",
                   "0::/\n",
                   {},
                   std::nullopt}),
    [](const testing::TestParamInfo<CgroupCase>& info) { return std::string(info.param.name); });

#ifdef __linux__
// The expected limit stays empty because the test below compares usable_memory's result instead.
// The row keeps the pointer, not a copy, so the text passed in must outlive it; string literals
// do.
CgroupCase job_limited_to(const char* limit) {
  return {"job", kV2Mount, "0::/job\n", {{"sys/fs/cgroup/job/memory.max", limit}}, std::nullopt};
}

// The cgroup's limit bounds the memory that captures may take, below the
// machine's memory and the process's own limits, never above them.
TEST(UsableMemory, IsBoundedByTheCgroupsLimit) {
  const testkit::TempDir no_cgroups = testkit::TempDir::create();
  // An empty root has no mountinfo and no cgroup files, so this is the figure that the machine and
  // the process's own limits give. It is measured, since it differs between machines.
  const std::size_t without_limit = usable_memory(no_cgroups.path());

  // The temporary root lives until the end of the full expression, so its files are still there
  // while usable_memory reads them.
  EXPECT_EQ(usable_memory(fake_root(job_limited_to("1048576\n")).path()), 1048576U);
  // This limit is 2^62 bytes, more than a machine's memory, so the smaller figure measured above
  // must come back unchanged.
  EXPECT_EQ(usable_memory(fake_root(job_limited_to("4611686018427387904\n")).path()),
            without_limit);
}
#endif

}  // namespace
