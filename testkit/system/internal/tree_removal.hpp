// Deleting a tree that a child process made.
#pragma once

#include <string_view>

namespace testkit::detail {

// Deletes the entry `name` of the directory `parent` and, for a directory,
// everything below it. Every step goes through a descriptor of the directory
// it works in and never follows a symbolic link; a directory on another mount
// than `parent` (a bind mount, say) is left alone with whatever lies under
// it, and so are the directories that hold it, so nothing outside the tree is
// touched; so is a directory whose mount cannot be learnt. Owner access that
// deletion needs is given back to directories of the tree. The walk holds two
// descriptors at most besides `parent`, whatever the depth, and no
// recursion; `parent` may be open for lookups alone (O_PATH). An entry that
// cannot be deleted, or a directory that cannot be opened or listed (none is
// ever taken for empty), stays with the directories that hold it, and
// everything else goes; then the first such failure is thrown as a
// std::system_error naming the path, as `shown_as` names the tree.
void remove_tree(int parent, const char* name, std::string_view shown_as);

// For tests that act between two steps of the walk: when set, called with the
// path of each directory, as remove_tree() shows it, once the walk has listed
// it and before anything in it is deleted.
inline void (*directory_listed)(std::string_view shown) = nullptr;

}  // namespace testkit::detail
