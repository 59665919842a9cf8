// Insertion into a height-balanced (AVL) search tree whose nodes live wherever their owner keeps
// them: in chunks addressed by record number (the builder's node tree, millions of nodes without
// one allocation each) or in a container of node objects (the engine's POI tree). The owner says
// how a node handle reaches its children and balance; this file holds the balancing once.
#pragma once

#include <cstdint>

namespace qx::avl {

// Tree: H& Left(H), H& Right(H), int8_t& Balance(H) (height of the right subtree minus that of
// the left), with H{} as the empty handle.
// Place: int Compare(H) (< 0: the new key lies left of the node, > 0: right, 0: the node holds
// the key and Compare has done what a repeated key does), H Create() (a new leaf for the key).
// Inserts below `at` and returns the new root of that subtree; `grew` tells the caller that the
// subtree became higher. Recursion is bounded by the height, below 1.45 log2(n + 2).
template <typename H, typename Tree, typename Place>
H Insert(Tree& t, H at, Place& place, bool& grew) {
  if (at == H{}) {
    grew = true;
    return place.Create();
  }
  const int c = place.Compare(at);
  if (c == 0) {
    grew = false;
    return at;
  }
  if (c < 0) {
    const H child = Insert(t, t.Left(at), place, grew);
    t.Left(at) = child;
    if (!grew) return at;
    if (t.Balance(at) == 1) {
      t.Balance(at) = 0;
      grew = false;
      return at;
    }
    if (t.Balance(at) == 0) {
      t.Balance(at) = -1;
      return at;
    }
    grew = false;
    if (t.Balance(child) == -1) {  // single right rotation
      t.Left(at) = t.Right(child);
      t.Right(child) = at;
      t.Balance(at) = 0;
      t.Balance(child) = 0;
      return child;
    }
    const H g = t.Right(child);  // left-right rotation
    const int8_t gb = t.Balance(g);
    t.Right(child) = t.Left(g);
    t.Left(at) = t.Right(g);
    t.Left(g) = child;
    t.Right(g) = at;
    t.Balance(at) = gb == -1 ? 1 : 0;
    t.Balance(child) = gb == 1 ? -1 : 0;
    t.Balance(g) = 0;
    return g;
  }
  const H child = Insert(t, t.Right(at), place, grew);
  t.Right(at) = child;
  if (!grew) return at;
  if (t.Balance(at) == -1) {
    t.Balance(at) = 0;
    grew = false;
    return at;
  }
  if (t.Balance(at) == 0) {
    t.Balance(at) = 1;
    return at;
  }
  grew = false;
  if (t.Balance(child) == 1) {  // single left rotation
    t.Right(at) = t.Left(child);
    t.Left(child) = at;
    t.Balance(at) = 0;
    t.Balance(child) = 0;
    return child;
  }
  const H g = t.Left(child);  // right-left rotation
  const int8_t gb = t.Balance(g);
  t.Left(child) = t.Right(g);
  t.Right(at) = t.Left(g);
  t.Right(g) = child;
  t.Left(g) = at;
  t.Balance(at) = gb == 1 ? -1 : 0;
  t.Balance(child) = gb == -1 ? 1 : 0;
  t.Balance(g) = 0;
  return g;
}

}  // namespace qx::avl
