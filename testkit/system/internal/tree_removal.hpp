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

}  // namespace testkit::detail
