// Containers of the foundation library: the singly linked list NelList, the
// red-black tree NelRBTree, the map NelMap (a tree plus the keys in insertion
// order) and the bounded pointer stack NelPtrStack.
//
// List, tree and map nodes come from the process-wide memory pool; a node
// that the pool cannot give makes the insert fail without touching the
// container. Values are copied in and never deleted by a container (a list
// of pointers owns nothing). No container locks anything: every user guards
// its instance with its own lock.
#pragma once

#include "MirelDebug.h"
#include "MirelMem.h"

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

// ---- NelPtrStack --------------------------------------------------------------

// A stack of pointers that grows by `step` entries at a time, never beyond
// 1024 entries; a push that finds it full and unable to grow is dropped.
class NelPtrStack {
public:
    static constexpr uint32_t kMaxCapacity = 1024;

    explicit NelPtrStack(uint32_t step)
        : m_nStep(step), m_nCapacity(step < kMaxCapacity ? step : kMaxCapacity)
    {
        if (m_nCapacity) {
            m_pStorage = new (std::nothrow) void*[m_nCapacity];
            if (!m_pStorage)
                m_nCapacity = 0;
        }
    }
    ~NelPtrStack() { delete[] m_pStorage; }
    NelPtrStack(const NelPtrStack&) = delete;
    NelPtrStack& operator=(const NelPtrStack&) = delete;

    // False when the entry could not be pushed.
    bool Push(void* p)
    {
        if (m_nCount == m_nCapacity && !Grow())
            return false;
        m_pStorage[m_nCount] = p;
        m_pTop = &m_pStorage[m_nCount];
        ++m_nCount;
        return true;
    }
    void Pop()
    {
        if (m_nCount == 0)
            return;
        --m_nCount;
        m_pTop = m_nCount ? &m_pStorage[m_nCount - 1] : nullptr;
    }
    // The top entry, or null when the stack is empty.
    void* Top() const { return m_pTop ? *m_pTop : nullptr; }
    uint32_t GetCount() const { return m_nCount; }
    uint32_t GetCapacity() const { return m_nCapacity; }
    bool IsEmpty() const { return m_nCount == 0; }

private:
    bool Grow()
    {
        uint32_t wanted = m_nCapacity + m_nStep;
        if (wanted > kMaxCapacity)
            wanted = kMaxCapacity;
        if (wanted <= m_nCapacity)
            return false;
        void** bigger = new (std::nothrow) void*[wanted];
        if (!bigger)
            return false;
        for (uint32_t i = 0; i < m_nCount; ++i)
            bigger[i] = m_pStorage[i];
        delete[] m_pStorage;
        m_pStorage = bigger;
        m_nCapacity = wanted;
        m_pTop = m_nCount ? &m_pStorage[m_nCount - 1] : nullptr;
        return true;
    }

    uint32_t m_nStep;
    uint32_t m_nCapacity;
    uint32_t m_nCount = 0;
    void** m_pStorage = nullptr;
    void** m_pTop = nullptr;
};

namespace nel_detail {

// Builds a node in the process-wide pool; null when the pool gives no memory.
template <class Node, class... Args>
Node* NewPoolNode(Args&&... args)
{
    static_assert(alignof(Node) <= NelMemBlock::kAlign, "pool blocks are 16-byte aligned");
    void* p = NelMemAlloc(static_cast<uint32_t>(sizeof(Node)));
    if (!p)
        return nullptr;
    try {
        return new (p) Node{std::forward<Args>(args)...};
    } catch (...) {
        NelMemFree(p);
        throw;
    }
}

template <class Node>
void FreePoolNode(Node* n)
{
    n->~Node();
    NelMemFree(n);
}

}  // namespace nel_detail

// ---- NelList ------------------------------------------------------------------

template <class T>
struct NelListNode {
    T m_val;
    NelListNode* m_pNext;
};

template <class T>
class NelList {
public:
    using Node = NelListNode<T>;

    NelList() = default;
    ~NelList() { Clear(); }
    NelList(const NelList&) = delete;
    NelList& operator=(const NelList&) = delete;

    // Appends a copy of val; null (and the list unchanged) when the pool gives no node.
    Node* InsertRetNode(const T& val)
    {
        Node* n = nel_detail::NewPoolNode<Node>(val, nullptr);
        if (!n)
            return nullptr;
        if (m_pTail)
            m_pTail->m_pNext = n;
        else
            m_pHead = n;
        m_pTail = n;
        ++m_nCount;
        return n;
    }

    // Appends, reporting an assertion when no node could be had.
    bool Insert(const T& val)
    {
        if (InsertRetNode(val))
            return true;
        NelAssertFailed(__FILE__, __LINE__, "NULL != InsertRetNode(val)");
        return false;
    }

    // The first node whose value equals val, or null.
    Node* Find(const T& val) const
    {
        for (Node* n = m_pHead; n; n = n->m_pNext)
            if (n->m_val == val)
                return n;
        return nullptr;
    }

    // Unlinks and frees the first node whose value equals val; false when
    // there is none. Throws the integer -1 when the count shows the list is corrupt.
    bool Remove(const T& val)
    {
        Node* prev = nullptr;
        Node* n = m_pHead;
        while (n && !(n->m_val == val)) {
            prev = n;
            n = n->m_pNext;
        }
        if (!n)
            return false;
        bool corrupt = Unlink(prev, n);
        nel_detail::FreePoolNode(n);
        if (corrupt)
            throw -1;
        return true;
    }

    // Takes the first value out of the list; false when the list is empty.
    bool PopFront(T* out)
    {
        Node* n = m_pHead;
        if (!n)
            return false;
        if (out)
            *out = std::move(n->m_val);
        bool corrupt = Unlink(nullptr, n);
        nel_detail::FreePoolNode(n);
        if (corrupt)
            throw -1;
        return true;
    }

    // Frees every node; the values are left alone.
    void Clear()
    {
        Node* n = m_pHead;
        while (n) {
            Node* next = n->m_pNext;
            nel_detail::FreePoolNode(n);
            n = next;
        }
        m_pHead = m_pTail = nullptr;
        m_nCount = 0;
    }

    Node* GetHead() const { return m_pHead; }
    uint32_t GetCount() const { return m_nCount; }
    bool IsEmpty() const { return m_pHead == nullptr; }

private:
    // True when the count shows the list is corrupt: it was 0 already, or it
    // reached 0 while nodes are still linked.
    bool Unlink(Node* prev, Node* n)
    {
        if (prev)
            prev->m_pNext = n->m_pNext;
        else
            m_pHead = n->m_pNext;
        if (m_pTail == n)
            m_pTail = prev;
        if (m_nCount == 0)
            return true;
        --m_nCount;
        return m_nCount == 0 && m_pHead != nullptr;
    }

    Node* m_pHead = nullptr;
    Node* m_pTail = nullptr;
    uint32_t m_nCount = 0;
};

// ---- NelRBTree ----------------------------------------------------------------

template <class K, class V>
struct NelRBTreeNode {
    K m_key;
    V m_val;
    uint32_t m_color;  // 1 red, 0 black
    NelRBTreeNode* m_pLeft;
    NelRBTreeNode* m_pRight;
    NelRBTreeNode* m_pParent;
};

// A red-black tree ordered by operator< on the keys. Equal keys go to the
// right, so the tree itself takes duplicates; NelMap refuses them.
template <class K, class V>
class NelRBTree {
public:
    using Node = NelRBTreeNode<K, V>;
    static constexpr uint32_t kRed = 1;
    static constexpr uint32_t kBlack = 0;

    NelRBTree() : m_pNil(new Node{})
    {
        m_pNil->m_color = kBlack;
        m_pNil->m_pLeft = m_pNil->m_pRight = m_pNil->m_pParent = m_pNil;
        m_pRoot = m_pNil;
    }
    ~NelRBTree()
    {
        Clear();
        delete m_pNil;
    }
    NelRBTree(const NelRBTree&) = delete;
    NelRBTree& operator=(const NelRBTree&) = delete;

    bool Insert(const K& key, const V& val) { return InsertRetNode(key, val) != nullptr; }

    // Insert, returning the new node (null when the pool gives no node).
    Node* InsertRetNode(const K& key, const V& val)
    {
        Node* z = nel_detail::NewPoolNode<Node>(key, val, kRed, m_pNil, m_pNil, m_pNil);
        if (!z) {
            NelDebugPrint(1, "Line%d: Invalid parameter\n", __LINE__);
            return nullptr;
        }
        Node* y = m_pNil;
        Node* x = m_pRoot;
        while (x != m_pNil) {
            y = x;
            x = key < x->m_key ? x->m_pLeft : x->m_pRight;
        }
        z->m_pParent = y;
        if (y == m_pNil)
            m_pRoot = z;
        else if (key < y->m_key)
            y->m_pLeft = z;
        else
            y->m_pRight = z;
        InsertFixup(z);
        ++m_nCount;
        return z;
    }

    // Removes z from the tree and returns the node that was spliced out: z
    // itself, or (when z has two children) its in-order successor, whose key
    // and value have been moved into z. Give the returned node to FreeNode.
    Node* Delete(Node* z)
    {
        if (z == nullptr || z == m_pNil) {
            NelDebugPrint(1, "Line%d: nil can not be deleted\n", __LINE__);
            return nullptr;
        }
        Node* y = (z->m_pLeft == m_pNil || z->m_pRight == m_pNil) ? z : Minimum(z->m_pRight);
        Node* x = y->m_pLeft != m_pNil ? y->m_pLeft : y->m_pRight;
        x->m_pParent = y->m_pParent;
        if (y->m_pParent == m_pNil)
            m_pRoot = x;
        else if (y == y->m_pParent->m_pLeft)
            y->m_pParent->m_pLeft = x;
        else
            y->m_pParent->m_pRight = x;
        if (y != z) {
            z->m_key = std::move(y->m_key);
            z->m_val = std::move(y->m_val);
        }
        if (y->m_color == kBlack)
            DeleteFixup(x);
        ResetNil();
        --m_nCount;
        return y;
    }

    bool RotateLeft(Node* x)
    {
        Node* y = x->m_pRight;
        if (y == m_pNil) {
            NelDebugPrint(1, "Line%d: The right children can not be nil\n", __LINE__);
            return false;
        }
        x->m_pRight = y->m_pLeft;
        if (y->m_pLeft != m_pNil)
            y->m_pLeft->m_pParent = x;
        y->m_pParent = x->m_pParent;
        if (x->m_pParent == m_pNil)
            m_pRoot = y;
        else if (x == x->m_pParent->m_pLeft)
            x->m_pParent->m_pLeft = y;
        else
            x->m_pParent->m_pRight = y;
        y->m_pLeft = x;
        x->m_pParent = y;
        return true;
    }

    bool RotateRight(Node* x)
    {
        Node* y = x->m_pLeft;
        if (y == m_pNil) {
            NelDebugPrint(1, "Line%d: The left children can not be nil\n", __LINE__);
            return false;
        }
        x->m_pLeft = y->m_pRight;
        if (y->m_pRight != m_pNil)
            y->m_pRight->m_pParent = x;
        y->m_pParent = x->m_pParent;
        if (x->m_pParent == m_pNil)
            m_pRoot = y;
        else if (x == x->m_pParent->m_pRight)
            x->m_pParent->m_pRight = y;
        else
            x->m_pParent->m_pLeft = y;
        y->m_pRight = x;
        x->m_pParent = y;
        return true;
    }

    // A node whose key equals key (neither is less than the other), or null.
    Node* Search(const K& key) const
    {
        Node* n = m_pRoot;
        while (n != m_pNil) {
            if (n->m_key < key)
                n = n->m_pRight;
            else if (key < n->m_key)
                n = n->m_pLeft;
            else
                return n;
        }
        return nullptr;
    }

    // Calls f(node) for every node in ascending key order, walking with a
    // NelPtrStack; returns the number of nodes visited.
    template <class F>
    uint32_t Walk(F&& f) const
    {
        NelPtrStack stack(m_nCount);
        uint32_t visited = 0;
        Node* n = m_pRoot;
        while (n != m_pNil || !stack.IsEmpty()) {
            while (n != m_pNil) {
                if (!stack.Push(n))
                    return visited;
                n = n->m_pLeft;
            }
            n = static_cast<Node*>(stack.Top());
            stack.Pop();
            f(n);
            ++visited;
            n = n->m_pRight;
        }
        return visited;
    }

    // Frees every node; the tree is empty afterwards. Needs no memory: left
    // children are rotated up until the root has none, then the root goes.
    void Clear()
    {
        Node* n = m_pRoot;
        while (n != m_pNil) {
            Node* left = n->m_pLeft;
            if (left == m_pNil) {
                Node* right = n->m_pRight;
                FreeNode(n);
                n = right;
            } else {
                n->m_pLeft = left->m_pRight;
                left->m_pRight = n;
                n = left;
            }
        }
        m_pRoot = m_pNil;
        m_nCount = 0;
        ResetNil();
    }

    static void FreeNode(Node* n)
    {
        if (n)
            nel_detail::FreePoolNode(n);
    }

    uint32_t GetCount() const { return m_nCount; }
    Node* GetRoot() const { return m_pRoot; }
    Node* GetNil() const { return m_pNil; }

private:
    Node* Minimum(Node* n) const
    {
        while (n->m_pLeft != m_pNil)
            n = n->m_pLeft;
        return n;
    }

    void ResetNil()
    {
        m_pNil->m_color = kBlack;
        m_pNil->m_pLeft = m_pNil->m_pRight = m_pNil->m_pParent = m_pNil;
    }

    void InsertFixup(Node* z)
    {
        while (z->m_pParent->m_color == kRed) {
            Node* p = z->m_pParent;
            Node* g = p->m_pParent;
            if (p == g->m_pLeft) {
                Node* uncle = g->m_pRight;
                if (uncle->m_color == kRed) {
                    p->m_color = kBlack;
                    uncle->m_color = kBlack;
                    g->m_color = kRed;
                    z = g;
                } else {
                    if (z == p->m_pRight) {
                        z = p;
                        RotateLeft(z);
                        p = z->m_pParent;
                    }
                    p->m_color = kBlack;
                    g->m_color = kRed;
                    RotateRight(g);
                }
            } else {
                Node* uncle = g->m_pLeft;
                if (uncle->m_color == kRed) {
                    p->m_color = kBlack;
                    uncle->m_color = kBlack;
                    g->m_color = kRed;
                    z = g;
                } else {
                    if (z == p->m_pLeft) {
                        z = p;
                        RotateRight(z);
                        p = z->m_pParent;
                    }
                    p->m_color = kBlack;
                    g->m_color = kRed;
                    RotateLeft(g);
                }
            }
        }
        m_pRoot->m_color = kBlack;
    }

    void DeleteFixup(Node* x)
    {
        while (x != m_pRoot && x->m_color == kBlack) {
            Node* p = x->m_pParent;
            if (x == p->m_pLeft) {
                Node* w = p->m_pRight;
                if (w->m_color == kRed) {
                    w->m_color = kBlack;
                    p->m_color = kRed;
                    RotateLeft(p);
                    w = p->m_pRight;
                }
                if (w->m_pLeft->m_color == kBlack && w->m_pRight->m_color == kBlack) {
                    w->m_color = kRed;
                    x = p;
                } else {
                    if (w->m_pRight->m_color == kBlack) {
                        w->m_pLeft->m_color = kBlack;
                        w->m_color = kRed;
                        RotateRight(w);
                        w = p->m_pRight;
                    }
                    w->m_color = p->m_color;
                    p->m_color = kBlack;
                    w->m_pRight->m_color = kBlack;
                    RotateLeft(p);
                    x = m_pRoot;
                }
            } else {
                Node* w = p->m_pLeft;
                if (w->m_color == kRed) {
                    w->m_color = kBlack;
                    p->m_color = kRed;
                    RotateRight(p);
                    w = p->m_pLeft;
                }
                if (w->m_pRight->m_color == kBlack && w->m_pLeft->m_color == kBlack) {
                    w->m_color = kRed;
                    x = p;
                } else {
                    if (w->m_pLeft->m_color == kBlack) {
                        w->m_pRight->m_color = kBlack;
                        w->m_color = kRed;
                        RotateLeft(w);
                        w = p->m_pLeft;
                    }
                    w->m_color = p->m_color;
                    p->m_color = kBlack;
                    w->m_pLeft->m_color = kBlack;
                    RotateRight(p);
                    x = m_pRoot;
                }
            }
        }
        x->m_color = kBlack;
    }

    uint32_t m_nCount = 0;
    Node* m_pRoot;
    Node* m_pNil;
};

// ---- NelMap -------------------------------------------------------------------

// A map of unique keys: a red-black tree for lookups and the keys in the
// order they were inserted. Text keys are std::string (compared by content).
template <class K, class V>
class NelMap {
    struct Entry;
    using Tree = NelRBTree<K, Entry>;
    using TreeNode = NelRBTreeNode<K, Entry>;
    // The value and the node's place in insertion order. The tree moves an
    // entry between nodes when it removes a node with two children; Remove
    // then points the neighbours at the entry's new node.
    struct Entry {
        V m_val;
        TreeNode* m_pPrev;
        TreeNode* m_pNext;
    };

public:
    NelMap() = default;
    ~NelMap() { Clear(); }
    NelMap(const NelMap&) = delete;
    NelMap& operator=(const NelMap&) = delete;

    // False when the key is present already or no node could be had.
    bool Insert(const K& key, const V& val)
    {
        if (m_tree.Search(key))
            return false;
        TreeNode* n = m_tree.InsertRetNode(key, Entry{val, m_pKeyTail, nullptr});
        if (!n) {
            NelAssertFailed(__FILE__, __LINE__, "NULL != InsertRetNode(val)");
            return false;
        }
        if (m_pKeyTail)
            m_pKeyTail->m_val.m_pNext = n;
        else
            m_pKeyHead = n;
        m_pKeyTail = n;
        ++m_nCount;
        return true;
    }

    bool Find(const K& key, V* out = nullptr) const
    {
        TreeNode* n = m_tree.Search(key);
        if (!n)
            return false;
        if (out)
            *out = n->m_val.m_val;
        return true;
    }
    V* Lookup(const K& key)
    {
        TreeNode* n = m_tree.Search(key);
        return n ? &n->m_val.m_val : nullptr;
    }
    const V* Lookup(const K& key) const
    {
        TreeNode* n = m_tree.Search(key);
        return n ? &n->m_val.m_val : nullptr;
    }

    // False when the key is absent.
    bool Remove(const K& key)
    {
        TreeNode* n = m_tree.Search(key);
        if (!n)
            return false;
        Unlink(n);
        TreeNode* spliced = m_tree.Delete(n);
        if (spliced != n)
            Relink(n);  // n now holds the spliced node's key and entry
        Tree::FreeNode(spliced);
        --m_nCount;
        return true;
    }

    // Copies the keys in insertion order into pArray (which must hold
    // GetCount() keys); returns how many were copied.
    uint32_t GetAllKeys(K* pArray) const
    {
        NEL_ASSERT(pArray != NULL);
        if (!pArray)
            return 0;
        uint32_t i = 0;
        for (TreeNode* n = m_pKeyHead; n; n = n->m_val.m_pNext)
            pArray[i++] = n->m_key;
        return i;
    }

    // Fills whichever arrays are given with the keys and values in ascending
    // key order; returns the number of entries visited.
    uint32_t GetAllElems(K* pKeys, V* pVals) const
    {
        uint32_t i = 0;
        return m_tree.Walk([&](TreeNode* n) {
            if (pKeys)
                pKeys[i] = n->m_key;
            if (pVals)
                pVals[i] = n->m_val.m_val;
            ++i;
        });
    }

    // Calls f(key, value) for every entry in ascending key order.
    template <class F>
    void ForEach(F&& f) const
    {
        m_tree.Walk([&](TreeNode* n) { f(static_cast<const K&>(n->m_key), n->m_val.m_val); });
    }

    void Clear()
    {
        m_tree.Clear();
        m_pKeyHead = m_pKeyTail = nullptr;
        m_nCount = 0;
    }

    uint32_t GetCount() const { return m_nCount; }
    bool IsEmpty() const { return m_nCount == 0; }
    // The tree behind the map, for diagnostics.
    const Tree& GetTree() const { return m_tree; }

private:
    void Unlink(TreeNode* n)
    {
        Entry& e = n->m_val;
        if (e.m_pPrev)
            e.m_pPrev->m_val.m_pNext = e.m_pNext;
        else
            m_pKeyHead = e.m_pNext;
        if (e.m_pNext)
            e.m_pNext->m_val.m_pPrev = e.m_pPrev;
        else
            m_pKeyTail = e.m_pPrev;
    }
    void Relink(TreeNode* n)
    {
        Entry& e = n->m_val;
        if (e.m_pPrev)
            e.m_pPrev->m_val.m_pNext = n;
        else
            m_pKeyHead = n;
        if (e.m_pNext)
            e.m_pNext->m_val.m_pPrev = n;
        else
            m_pKeyTail = n;
    }

    Tree m_tree;
    TreeNode* m_pKeyHead = nullptr;
    TreeNode* m_pKeyTail = nullptr;
    uint32_t m_nCount = 0;
};
