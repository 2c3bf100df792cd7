// Deleting a tree that a child process made.
#pragma once

#include <string_view>

namespace testkit::detail {

// Deletes the entry `name` of the directory `parent` and, for a directory,
// everything below it. Every step goes through a descriptor of the directory
// it works in and never follows a symbolic link; a directory on another mount
// than `parent` (a bind mount, say) is left alone with whatever lies under
// it, and so are the directories that hold it, so nothing outside the tree is
// touched. Owner access that deletion needs is given back to directories of
// the tree. The walk holds two descriptors at most besides `parent`, whatever
// the depth, and no recursion; `parent` may be open for lookups alone
// (O_PATH). Throws std::system_error naming the path, as `shown_as` names the
// tree, when anything else cannot be deleted, or a directory cannot be
// opened or listed: none is ever taken for empty.
void remove_tree(int parent, const char* name, std::string_view shown_as);

}  // namespace testkit::detail
