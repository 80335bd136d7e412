// Syntax tree nodes: creation, children, printing and freeing. Walks use an explicit stack, so a
// deep tree never exhausts the native stack. Each node is preceded by a hidden header that says
// whether its memory is a heap block of its own or part of an arena (see ast_internal.h).
#include "compiler/ast.h"

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "compiler/ast_internal.h"
#include "runtime/platform.h"

namespace {

constexpr uint64_t kFirstChildCapacity = 4;
constexpr size_t kFirstChunkSize = 16 * 1024;
// Chunks double up to this size, so a large tree takes few allocations and a small one little memory.
constexpr size_t kLargestChunkSize = 4 * 1024 * 1024;

constexpr const char* kKindNames[] = {
    "Program",   "Block",        "ModuleDecl", "ImportDecl", "ExportDecl", "FunctionDecl", "ProcedureDecl",
    "ClassDecl", "PropertyDecl", "MethodDecl", "Parameters", "Local",      "Private",      "Public",
    "Static",    "VarDecl",      "Assign",     "Return",     "Print",      "ExprStmt",     "If",
    "IfBranch",  "For",          "ForEach",    "While",      "DoCase",     "CaseBranch",   "Try",
    "Catch",     "Finally",      "Exit",       "Loop",       "Binary",     "Unary",        "Await",
    "Literal",   "Identifier",   "Call",       "Grouping",   "Array",      "Map",          "MapEntry",
    "Index",     "Member",       "New",        "CodeBlock",
};
static_assert(sizeof(kKindNames) / sizeof(kKindNames[0]) == YL_AST_CODE_BLOCK + 1, "syntax tree kind names");

void print_line(const YLAstNode* node, size_t depth, FILE* stream) {
  for (size_t i = 0; i < depth; ++i) fputs("  ", stream);
  fputs(yl_ast_type_name(node->kind), stream);
  if (node->flags & YL_AST_FLAG_ASYNC) fputs(" [async]", stream);
  if (node->text != nullptr && node->text[0] != '\0') fprintf(stream, " %s", node->text);
  if (node->type_name != nullptr && node->type_name[0] != '\0') fprintf(stream, " AS %s", node->type_name);
  fprintf(stream, "  @%d:%d\n", node->location.line, node->location.column);
}

}  // namespace

namespace yl_ast {

// Bump allocation from a list of chunks that are only released all at once.
struct Arena {
  struct Chunk {
    Chunk* next;
  };
  Chunk* chunks;
  char* cursor;
  char* limit;
  size_t next_chunk_size;
  // Set once a node from elsewhere (a heap node, another arena's node) becomes a child here; until
  // then freeing needs no walk below this arena's nodes.
  bool has_foreign_children;
  // Links the arenas a yl_ast_free walk has met, to release them once the walk is done.
  Arena* next_to_free;
};

}  // namespace yl_ast

namespace {

using yl_ast::Arena;

thread_local Arena* active_arena = nullptr;

// Precedes every node. `arena` is where the node, its texts and its child list live (NULL: each is
// a heap block of its own); `owned` is the arena this node releases when it is freed.
struct NodeHeader {
  Arena* arena;
  Arena* owned;
};
static_assert(sizeof(NodeHeader) % alignof(YLAstNode) == 0, "node header keeps nodes aligned");

NodeHeader* header_of(const YLAstNode* node) {
  return reinterpret_cast<NodeHeader*>(const_cast<YLAstNode*>(node)) - 1;
}

YLAstNode* node_after(NodeHeader* header) {
  return reinterpret_cast<YLAstNode*>(header + 1);
}

Arena* arena_new() {
  Arena* arena = static_cast<Arena*>(yl_xcalloc(1, sizeof(Arena)));
  arena->next_chunk_size = kFirstChunkSize;
  return arena;
}

void arena_free(Arena* arena) {
  Arena::Chunk* chunk = arena->chunks;
  while (chunk != nullptr) {
    Arena::Chunk* next = chunk->next;
    free(chunk);
    chunk = next;
  }
  free(arena);
}

void arena_add_chunk(Arena* arena, size_t at_least) {
  size_t size = arena->next_chunk_size;
  if (size < at_least + sizeof(Arena::Chunk)) size = at_least + sizeof(Arena::Chunk);
  if (arena->next_chunk_size < kLargestChunkSize) arena->next_chunk_size *= 2;
  auto* chunk = static_cast<Arena::Chunk*>(yl_xmalloc(size));
  chunk->next = arena->chunks;
  arena->chunks = chunk;
  arena->cursor = reinterpret_cast<char*>(chunk + 1);
  arena->limit = reinterpret_cast<char*>(chunk) + size;
}

// `size` bytes aligned to `align` (a power of two no larger than a chunk header's alignment).
void* arena_allocate(Arena* arena, size_t size, size_t align) {
  auto aligned = [align](char* at) {
    return reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(at) + align - 1) & ~(uintptr_t{align} - 1));
  };
  char* at = arena->cursor != nullptr ? aligned(arena->cursor) : nullptr;
  if (at == nullptr || static_cast<size_t>(arena->limit - at) < size) {
    arena_add_chunk(arena, size);
    at = arena->cursor;
  }
  arena->cursor = at + size;
  return at;
}

char* arena_copy_text(Arena* arena, const char* text, size_t length) {
  char* copy = static_cast<char*>(arena_allocate(arena, length + 1, 1));
  memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

char* copy_text(Arena* arena, const char* text, size_t length) {
  return arena != nullptr ? arena_copy_text(arena, text, length) : yl_xstrndup(text, length);
}

// A zeroed node with its header, in the active arena when there is one.
YLAstNode* allocate_node() {
  NodeHeader* header;
  if (active_arena != nullptr) {
    header = static_cast<NodeHeader*>(
        arena_allocate(active_arena, sizeof(NodeHeader) + sizeof(YLAstNode), alignof(YLAstNode)));
    memset(header, 0, sizeof(NodeHeader) + sizeof(YLAstNode));
    header->arena = active_arena;
  } else {
    header = static_cast<NodeHeader*>(yl_xcalloc(1, sizeof(NodeHeader) + sizeof(YLAstNode)));
  }
  return node_after(header);
}

// Doubles the child list; an arena list on top of its arena grows in place when the chunk has room.
void grow_children(YLAstNode* node) {
  uint64_t capacity = node->child_capacity == 0 ? kFirstChildCapacity : node->child_capacity * 2;
  Arena* arena = header_of(node)->arena;
  if (arena == nullptr) {
    node->children = static_cast<YLAstNode**>(yl_xrealloc(node->children, capacity * sizeof(YLAstNode*)));
  } else {
    char* end = reinterpret_cast<char*>(node->children + node->child_capacity);
    size_t extra = (capacity - node->child_capacity) * sizeof(YLAstNode*);
    if (node->children != nullptr && end == arena->cursor &&
        static_cast<size_t>(arena->limit - end) >= extra) {
      arena->cursor = end + extra;
    } else {
      auto* children =
          static_cast<YLAstNode**>(arena_allocate(arena, capacity * sizeof(YLAstNode*), alignof(YLAstNode*)));
      if (node->child_count > 0) memcpy(children, node->children, node->child_count * sizeof(YLAstNode*));
      node->children = children;
    }
  }
  node->child_capacity = capacity;
}

}  // namespace

namespace yl_ast {

AstArenaScope::AstArenaScope() : arena_(arena_new()), outer_(active_arena) {
  active_arena = arena_;
}

AstArenaScope::~AstArenaScope() {
  active_arena = outer_;
  if (arena_ != nullptr) arena_free(arena_);
}

void AstArenaScope::adopt(YLAstNode* root) {
  header_of(root)->owned = arena_;
  arena_ = nullptr;
}

YLAstNode* new_with_text(uint32_t kind, const char* text, size_t length, YLSourceLocation location) {
  YLAstNode* node = allocate_node();
  node->kind = kind;
  node->location = location;
  node->text = copy_text(header_of(node)->arena, text, length);
  return node;
}

}  // namespace yl_ast

extern "C" YLAstNode* yl_ast_new(uint32_t kind, const char* text, YLSourceLocation location) {
  YLAstNode* node = allocate_node();
  node->kind = kind;
  node->location = location;
  if (text != nullptr) node->text = copy_text(header_of(node)->arena, text, strlen(text));
  return node;
}

extern "C" void yl_ast_set_type_name(YLAstNode* node, const char* type_name) {
  if (node == nullptr) return;
  Arena* arena = header_of(node)->arena;
  char* copy = type_name != nullptr ? copy_text(arena, type_name, strlen(type_name)) : nullptr;
  if (arena == nullptr) free(node->type_name);
  node->type_name = copy;
}

extern "C" void yl_ast_add_child(YLAstNode* node, YLAstNode* child) {
  if (node == nullptr || child == nullptr) return;
  Arena* arena = header_of(node)->arena;
  if (arena != nullptr && (header_of(child)->arena != arena || header_of(child)->owned != nullptr))
    arena->has_foreign_children = true;
  if (node->child_count == node->child_capacity) grow_children(node);
  node->children[node->child_count++] = child;
}

// Frees the tree through an intrusive stack: a node waiting to be freed has already lost its text,
// so its text field links it to the next waiting node. Arena nodes are only walked, and only when
// their arena holds foreign children; the arenas met are released after the walk, when no node is
// read any more. No memory is allocated while freeing, and any depth or width is safe.
extern "C" void yl_ast_free(YLAstNode* node) {
  if (node == nullptr) return;
  YLAstNode* pending = nullptr;
  Arena* arenas = nullptr;
  auto push = [&pending](YLAstNode* waiting) {
    if (header_of(waiting)->arena == nullptr) {
      free(waiting->text);
      free(waiting->type_name);
    }
    waiting->text = reinterpret_cast<char*>(pending);
    pending = waiting;
  };
  push(node);
  while (pending != nullptr) {
    YLAstNode* current = pending;
    pending = reinterpret_cast<YLAstNode*>(current->text);
    NodeHeader* header = header_of(current);
    bool only_own_children = header->arena != nullptr && !header->arena->has_foreign_children;
    for (uint64_t i = 0; i < current->child_count && !only_own_children; ++i) {
      if (current->children[i] != nullptr) push(current->children[i]);
    }
    if (header->owned != nullptr) {
      header->owned->next_to_free = arenas;
      arenas = header->owned;
    }
    if (header->arena == nullptr) {
      free(current->children);
      free(header);
    }
  }
  while (arenas != nullptr) {
    Arena* next = arenas->next_to_free;
    arena_free(arenas);
    arenas = next;
  }
}

extern "C" const char* yl_ast_type_name(uint32_t kind) {
  return kind <= YL_AST_CODE_BLOCK ? kKindNames[kind] : "<invalid-ast>";
}

extern "C" void yl_ast_print(const YLAstNode* node, FILE* stream) {
  if (node == nullptr || stream == nullptr) return;
  std::vector<std::pair<const YLAstNode*, size_t>> pending{{node, 0}};
  while (!pending.empty()) {
    auto [current, depth] = pending.back();
    pending.pop_back();
    print_line(current, depth, stream);
    // Pushed in reverse so the first child is printed first.
    for (uint64_t i = current->child_count; i > 0; --i) {
      if (current->children[i - 1] != nullptr) pending.emplace_back(current->children[i - 1], depth + 1);
    }
  }
}
