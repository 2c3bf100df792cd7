// Deleting a tree that a child process made, as far as it can be deleted.
#pragma once

namespace testkit::detail {

// Deletes the entry `name` of the directory `parent` and, for a directory,
// everything below it. Every step goes through a descriptor of the directory
// it works in and never follows a symbolic link; a directory on another mount
// than `parent` (a bind mount, say) is left alone with whatever lies under
// it, so nothing outside the tree is touched. Owner access that deletion
// needs is given back to directories of the tree. The walk holds a bounded
// number of descriptors and no recursion, whatever the depth. Whatever cannot
// be deleted stays, silently.
void remove_tree(int parent, const char* name) noexcept;

}  // namespace testkit::detail
