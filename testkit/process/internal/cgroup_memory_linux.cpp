#include "testkit/process/internal/cgroup_memory_linux.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/system/files.hpp"

namespace testkit::detail {
namespace {

// The next line of `text`, taken off its front.
std::string_view next_line(std::string_view& text) {
  const std::size_t end = text.find('\n');
  const std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

// The next blank-separated field of `line`, taken off its front.
std::string_view next_field(std::string_view& line) {
  const std::size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  const std::size_t end = line.find(' ');
  const std::string_view field = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return field;
}

// A cgroup file system as mounted: which cgroup its mount point shows.
struct CgroupMount {
  std::string root;   // the cgroup at the mount point
  std::string point;  // below the root, without a trailing slash
};

// mountinfo writes blanks, tabs, newlines and backslashes in paths as octal
// escapes ("\040").
std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      int value = 0;
      const auto [end, error] = std::from_chars(text.data() + i + 1, text.data() + i + 4, value, 8);
      if (error == std::errc() && end == text.data() + i + 4) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool has_option(std::string_view options, std::string_view wanted) {
  while (!options.empty()) {
    const std::size_t comma = options.find(',');
    if (options.substr(0, comma) == wanted) return true;
    if (comma == std::string_view::npos) break;
    options.remove_prefix(comma + 1);
  }
  return false;
}

// The cgroup2 mount, or the cgroup v1 mount of the memory controller.
struct Mounts {
  std::optional<CgroupMount> v2;
  std::optional<CgroupMount> v1_memory;
};

// `root` joined with an absolute path: "/" and "/sys" give "/sys".
std::string under(const std::string& root, std::string_view absolute) {
  std::string joined = root;
  while (!joined.empty() && joined.back() == '/') joined.pop_back();
  joined += absolute;
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined;
}

Mounts find_mounts(const std::string& root) {
  Mounts mounts;
  const std::string mountinfo = read_file_or_empty(under(root, "/proc/self/mountinfo"));
  std::string_view rest = mountinfo;
  while (!rest.empty()) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    std::string_view line = next_line(rest);
    for (int skipped = 0; skipped < 3; ++skipped) next_field(line);
    const std::string_view cgroup_root = next_field(line);
    const std::string_view point = next_field(line);
    while (!line.empty() && next_field(line) != "-") {
    }
    const std::string_view type = next_field(line);
    next_field(line);
    const std::string_view super_options = next_field(line);
    if (type != "cgroup2" && type != "cgroup") continue;
    const CgroupMount mount{unescape(cgroup_root), under(root, unescape(point))};
    if (type == "cgroup2" && !mounts.v2) mounts.v2 = mount;
    if (type == "cgroup" && has_option(super_options, "memory") && !mounts.v1_memory) {
      mounts.v1_memory = mount;
    }
  }
  return mounts;
}

// A limit file's value; "max" and unreadable files set none.
std::optional<std::uint64_t> read_limit(const std::string& file) {
  const std::string content = read_file_or_empty(file);
  std::string_view text = content;
  const std::string_view value_text = next_line(text);
  std::uint64_t value = 0;
  const char* end = value_text.data() + value_text.size();
  const auto [stop, error] = std::from_chars(value_text.data(), end, value);
  if (value_text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// The directories from the mount point down to that of `cgroup`, when the
// mount shows it.
std::vector<std::string> directories_to(const CgroupMount& mount, std::string_view cgroup) {
  std::string_view shown = mount.root;
  if (shown == "/") shown = "";
  if (!cgroup.starts_with(shown)) return {};
  cgroup.remove_prefix(shown.size());
  if (!cgroup.empty() && cgroup.front() != '/') return {};
  std::vector<std::string> dirs{mount.point};
  while (!cgroup.empty()) {
    cgroup.remove_prefix(1);  // the slash
    const std::string_view part = cgroup.substr(0, cgroup.find('/'));
    cgroup.remove_prefix(part.size());
    // A cgroup outside the namespace's root shows as "/../..": not under the mount.
    if (part == "..") return {};
    if (part.empty() || part == ".") continue;
    dirs.push_back(dirs.back() + "/" + std::string(part));
  }
  return dirs;
}

// A limit on a cgroup holds for everything below it too.
void lower_by_limits(const CgroupMount& mount, std::string_view cgroup,
                     const std::vector<const char*>& files, std::optional<std::uint64_t>& least) {
  for (const std::string& dir : directories_to(mount, cgroup)) {
    for (const char* file : files) {
      if (const std::optional<std::uint64_t> limit = read_limit(dir + "/" + file)) {
        least = least ? std::min(*least, *limit) : *limit;
      }
    }
  }
}

}  // namespace

std::optional<std::uint64_t> cgroup_memory_limit(const std::filesystem::path& root) {
  const Mounts mounts = find_mounts(root.native());
  std::optional<std::uint64_t> least;
  const std::string cgroups = read_file_or_empty(under(root.native(), "/proc/self/cgroup"));
  std::string_view rest = cgroups;
  while (!rest.empty()) {
    // hierarchy-id:controllers:path
    const std::string_view line = next_line(rest);
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (line.substr(0, first) == "0" && controllers.empty() && mounts.v2) {
      lower_by_limits(*mounts.v2, path, {"memory.max", "memory.high"}, least);
    } else if (has_option(controllers, "memory") && mounts.v1_memory) {
      lower_by_limits(*mounts.v1_memory, path, {"memory.limit_in_bytes"}, least);
    }
  }
  return least;
}

}  // namespace testkit::detail
