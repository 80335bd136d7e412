// Arena allocation of syntax-tree nodes for the parser. C++ only; not part of the public interface.
// While an AstArenaScope is active on a thread, every node that yl_ast_new makes on that thread, its
// texts and its child lists come from the scope's arena instead of separate heap blocks. The scope
// hands the arena to one root node (adopt); freeing that root with yl_ast_free frees the arena and so
// every node made in the scope. A scope that ends without adopting frees the arena itself, so its
// nodes must not outlive it. Nodes made outside any scope stay separate heap blocks, and both kinds
// may be mixed in one tree.
#ifndef QARVI_COMPILER_AST_INTERNAL_H
#define QARVI_COMPILER_AST_INTERNAL_H

#include <cstddef>

#include "compiler/ast.h"

namespace yl_ast {

struct Arena;

class AstArenaScope {
 public:
  AstArenaScope();
  ~AstArenaScope();
  AstArenaScope(const AstArenaScope&) = delete;
  AstArenaScope& operator=(const AstArenaScope&) = delete;

  // Makes `root`, a node made in this scope, the owner of the arena; the scope then ends without
  // freeing it. Call at most once, just before the scope ends.
  void adopt(YLAstNode* root);

 private:
  Arena* arena_;
  Arena* outer_;
};

// yl_ast_new with the `length` bytes at `text` (not NUL-terminated) as the node's text.
YLAstNode* new_with_text(uint32_t kind, const char* text, size_t length, YLSourceLocation location);

}  // namespace yl_ast

#endif
