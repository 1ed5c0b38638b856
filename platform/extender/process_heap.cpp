// The process heap of the virtual PC: the C library's heap with a header on
// every block, so that it can be walked as a DOS run-time library's heap can
// (_heapwalk style: every entry with its size, and a status when the heap is
// damaged).
//
// Each block is [Node][data]. The nodes form one circular doubly linked list
// through a static head in allocation order. A node's check word mixes a
// magic with its own address and size and sits right before the data, so a
// write just before a block, a copied or shifted header, or a wrong size all
// break it; a broken neighbour link breaks the walk at that node.
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "extender/extender.h"

namespace qpx::pc {
namespace {

struct alignas(16) Node {
  Node* prev;
  Node* next;
  std::size_t size;     // as asked for
  std::uintptr_t check; // kLiveMagic ^ address ^ size; kDeadMagic once freed
};
static_assert(sizeof(Node) == 32, "the data stays 16-byte aligned");

constexpr std::uintptr_t kLiveMagic = std::uintptr_t(0x51505848454150ULL);  // "QPXHEAP"
constexpr std::uintptr_t kDeadMagic = std::uintptr_t(0xDEADF7EEDEADF7EEULL);
constexpr std::uintptr_t kHeadMagic = std::uintptr_t(0x4845414448454144ULL);

constinit std::mutex g_lock;
constinit Node g_head{nullptr, nullptr, 0, 0};  // links null: nothing allocated yet
constinit std::size_t g_count = 0;

std::uintptr_t CheckOf(const Node* n) {
  return kLiveMagic ^ reinterpret_cast<std::uintptr_t>(n) ^ n->size;
}

bool Aligned(const Node* n) { return n && (reinterpret_cast<std::uintptr_t>(n) & 15) == 0; }

void InitHead() {
  if (g_head.next) return;
  g_head.prev = g_head.next = &g_head;
  g_head.check = kHeadMagic;
}

// A live node whose neighbours point back at it.
bool Sound(const Node* n) {
  if (!Aligned(n) || n->check != CheckOf(n)) return false;
  if (!Aligned(n->next) || !Aligned(n->prev)) return false;
  return n->next->prev == n && n->prev->next == n;
}

Node* NodeOf(void* p) {
  if (!p || (reinterpret_cast<std::uintptr_t>(p) & 15) != 0) return nullptr;
  Node* n = static_cast<Node*>(p) - 1;
  return Sound(n) ? n : nullptr;
}

void LinkLast(Node* n) {
  n->prev = g_head.prev;
  n->next = &g_head;
  g_head.prev->next = n;
  g_head.prev = n;
}

}  // namespace

void* ProcessHeapAlloc(std::size_t size) {
  if (size > ~std::size_t(0) - sizeof(Node)) return nullptr;
  void* raw = std::malloc(sizeof(Node) + (size ? size : 1));
  if (!raw) return nullptr;
  Node* n = static_cast<Node*>(raw);
  n->size = size;
  n->check = CheckOf(n);
  std::lock_guard<std::mutex> hold(g_lock);
  InitHead();
  LinkLast(n);
  ++g_count;
  return n + 1;
}

void* ProcessHeapRealloc(void* p, std::size_t size) {
  if (!p) return ProcessHeapAlloc(size);
  if (size > ~std::size_t(0) - sizeof(Node)) return nullptr;
  std::lock_guard<std::mutex> hold(g_lock);
  Node* n = NodeOf(p);
  if (!n) return nullptr;
  Node* const prev = n->prev;
  Node* const next = n->next;
  // realloc may move the block: the neighbours are pointed at it again,
  // under the lock, before anybody can walk.
  Node* m = static_cast<Node*>(std::realloc(n, sizeof(Node) + (size ? size : 1)));
  if (!m) return nullptr;  // the old block is untouched and still linked
  m->size = size;
  m->check = CheckOf(m);
  prev->next = m;
  next->prev = m;
  return m + 1;
}

void ProcessHeapFree(void* p) {
  if (!p) return;
  std::lock_guard<std::mutex> hold(g_lock);
  Node* n = NodeOf(p);
  if (!n) return;  // not ours, freed already, or damaged: never handed to free()
  n->prev->next = n->next;
  n->next->prev = n->prev;
  n->check = kDeadMagic;
  --g_count;
  std::free(n);
}

HeapWalkStatus ProcessHeapWalk(HeapWalkVisitor visit, void* context) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_head.next) return HeapWalkStatus::kNotInitialized;
  if (g_head.check != kHeadMagic || !Aligned(g_head.next) || !Aligned(g_head.prev) ||
      g_head.next->prev != &g_head || g_head.prev->next != &g_head) {
    return HeapWalkStatus::kBadHeader;
  }
  std::size_t seen = 0;
  for (Node* n = g_head.next; n != &g_head; n = n->next) {
    if (++seen > g_count || !Sound(n)) return HeapWalkStatus::kBadNode;
    if (visit && !visit(HeapWalkEntry{n + 1, n->size}, context)) break;
  }
  return HeapWalkStatus::kOk;
}

}  // namespace qpx::pc
