/*
 * Drives a pointer stack, a linked list, a red-black tree and a map through small fixed cases and
 * through long random runs compared with std::map. checkTree walks a whole tree, including the one
 * inside a map, and returns a text that is empty when the structure holds. PoolExhausted uses up
 * the process-wide node pool so that inserts fail; inserts work again only after it is destroyed.
 * The containers report errors on standard output, so tests that expect a report capture it around
 * the call.
 */
#include "MirelDataStructure.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// Checks every red-black property, the parent links, the ordering and the
// count of a tree; returns an empty text when all hold.
template <class K, class V>
std::string checkTree(const NelRBTree<K, V>& tree)
{
    using Node = typename NelRBTree<K, V>::Node;
    // The tree marks missing children with a shared sentinel node instead of null. Colour 0 is
    // black and 1 is red.
    const Node* nil = tree.GetNil();
    if (nil->m_color != 0)
        return "nil is not black";
    if (tree.GetRoot() != nil && tree.GetRoot()->m_color != 0)
        return "root is not black";
    if (tree.GetRoot() != nil && tree.GetRoot()->m_pParent != nil)
        return "root has a parent";
    std::string error;
    uint32_t nodes = 0;
    // Returns the black height of the subtree, -1 on a violation.
    auto walk = [&](auto& self, const Node* n, const K* lo, const K* hi) -> int {
        if (n == nil)
            return 1;
        ++nodes;
        // lo and hi are the nearest ancestor keys on either side, null where there is no bound.
        // Only strictly smaller or larger keys are errors, because the tree accepts duplicates and
        // rotations can move equal keys to either side.
        if ((lo && n->m_key < *lo) || (hi && *hi < n->m_key)) {
            error = "keys out of order";
            return -1;
        }
        // The sentinel was found to be black above, so a missing child can be read here without a
        // test of its own.
        if (n->m_color == 1 && (n->m_pLeft->m_color == 1 || n->m_pRight->m_color == 1)) {
            error = "red node with a red child";
            return -1;
        }
        // The sentinel's own parent link is not checked: it is shared by all leaves and cannot
        // name each of their parents.
        if ((n->m_pLeft != nil && n->m_pLeft->m_pParent != n) || (n->m_pRight != nil && n->m_pRight->m_pParent != n)) {
            error = "broken parent link";
            return -1;
        }
        // A lambda cannot refer to itself by name in its own initializer when its type is deduced,
        // so it receives itself as an argument.
        int l = self(self, n->m_pLeft, lo, &n->m_key);
        int r = self(self, n->m_pRight, &n->m_key, hi);
        if (l < 0 || r < 0)
            return -1;
        if (l != r) {
            error = "unequal black heights";
            return -1;
        }
        // The sentinel counts 1, so a black leaf has height 2 and a red leaf 1. The two sides of a
        // node must agree before its own colour is added.
        return l + (n->m_color == 0 ? 1 : 0);
    };
    walk(walk, tree.GetRoot(), nullptr, nullptr);
    // A walk that stopped at a violation has not seen every node, so the count is compared only
    // after a complete one.
    if (error.empty() && nodes != tree.GetCount())
        error = "count " + std::to_string(tree.GetCount()) + " but " + std::to_string(nodes) + " nodes";
    return error;
}

// Makes the process-wide pool refuse every further block for the lifetime of
// the object, by holding its whole first chunk and forbidding growth.
class PoolExhausted {
public:
    PoolExhausted()
    {
        // A limit this small forbids any further chunk but leaves the first one usable, which is
        // why it has to be used up as well.
        NelMemSetHeapLimit(1);
        // Large blocks take most of the chunk quickly, then small ones fill the gaps that are
        // left. Each pass ends when the pool returns null.
        for (uint32_t size : {4096u, 16u})
            while (void* p = NelMemAlloc(size))
                m_held.push_back(p);
    }
    ~PoolExhausted()
    {
        // Zero lifts the limit again; without this the pool could not grow for the tests that
        // follow.
        NelMemSetHeapLimit(0);
        for (void* p : m_held)
            NelMemFree(p);
    }

private:
    std::vector<void*> m_held;
};

// Follows the links from the head rather than trusting the count, so a broken chain shows up as a
// wrong sequence.
template <class T>
std::vector<T> values(const NelList<T>& list)
{
    std::vector<T> out;
    for (auto* n = list.GetHead(); n; n = n->m_pNext)
        out.push_back(n->m_val);
    return out;
}

}  // namespace

TEST(NelPtrStack, GrowsByStepUpToTheLimit)
{
    // 300 does not divide 1024: three steps reach 900, and the last one has to be cut short to end
    // exactly at the limit.
    NelPtrStack stack(300);
    EXPECT_EQ(stack.Top(), nullptr);
    std::vector<int> items(1100);
    for (int i = 0; i < 1024; ++i)
        ASSERT_TRUE(stack.Push(&items[i])) << i;
    EXPECT_EQ(stack.GetCapacity(), 1024u);
    // The refused push must leave the count and the top as they were.
    EXPECT_FALSE(stack.Push(&items[1024]));
    EXPECT_EQ(stack.GetCount(), 1024u);
    EXPECT_EQ(stack.Top(), &items[1023]);
    for (int i = 1023; i >= 0; --i) {
        ASSERT_EQ(stack.Top(), &items[i]);
        stack.Pop();
    }
    EXPECT_TRUE(stack.IsEmpty());
    EXPECT_EQ(stack.Top(), nullptr);
    stack.Pop();  // popping an empty stack changes nothing
    EXPECT_EQ(stack.GetCount(), 0u);

    // A step above the limit is cut to 1024 at once, and a step of zero leaves no room even for
    // the first push.
    NelPtrStack huge(5000);
    EXPECT_EQ(huge.GetCapacity(), 1024u);
    NelPtrStack none(0);
    EXPECT_FALSE(none.Push(&items[0]));
}

TEST(NelList, AppendsFindsAndRemovesInOrder)
{
    NelList<uint32_t> list;
    for (uint32_t v : {5u, 7u, 5u, 9u})
        ASSERT_TRUE(list.Insert(v));
    EXPECT_EQ(list.GetCount(), 4u);
    EXPECT_EQ(values(list), (std::vector<uint32_t>{5, 7, 5, 9}));
    // With equal values, the one nearest the head is found.
    EXPECT_EQ(list.Find(5), list.GetHead());
    EXPECT_EQ(list.Find(4), nullptr);

    EXPECT_FALSE(list.Remove(4));
    EXPECT_EQ(list.GetCount(), 4u);
    EXPECT_TRUE(list.Remove(5));  // the first of two
    EXPECT_EQ(values(list), (std::vector<uint32_t>{7, 5, 9}));
    EXPECT_TRUE(list.Remove(9));  // the tail: appending must still work
    ASSERT_TRUE(list.Insert(11));
    EXPECT_EQ(values(list), (std::vector<uint32_t>{7, 5, 11}));

    uint32_t first = 0;
    EXPECT_TRUE(list.PopFront(&first));
    EXPECT_EQ(first, 7u);
    EXPECT_TRUE(list.Remove(5));
    EXPECT_TRUE(list.Remove(11));
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_FALSE(list.PopFront(&first));
    // Removing the last node must also reset the tail, or this append would be linked to a freed
    // node.
    ASSERT_TRUE(list.Insert(1));
    EXPECT_EQ(values(list), (std::vector<uint32_t>{1}));
    list.Clear();
    EXPECT_EQ(list.GetCount(), 0u);
    EXPECT_EQ(list.GetHead(), nullptr);
}

TEST(NelList, OwnsNothingItHoldsPointersTo)
{
    // Outlives the list on purpose: destroying the list frees its nodes but not what a stored
    // pointer refers to.
    auto* owned = new std::string("kept");
    {
        NelList<std::string*> list;
        list.Insert(owned);
        NelList<std::string> texts;
        texts.Insert("a");
        // Too long for the usual in-object string storage, so the value owns heap memory and the
        // node has to construct and destroy it properly.
        texts.Insert(std::string(100, 'b'));
        EXPECT_TRUE(texts.Remove("a"));
        EXPECT_EQ(texts.GetHead()->m_val, std::string(100, 'b'));
    }
    EXPECT_EQ(*owned, "kept");
    delete owned;
}

TEST(NelList, FailedNodeLeavesListAndReportsAssertion)
{
    NelList<uint32_t> list;
    list.Insert(1);
    {
        PoolExhausted exhausted;
        // InsertRetNode reports failure through its null result; Insert also prints the failed
        // assertion.
        EXPECT_EQ(list.InsertRetNode(2), nullptr);
        CaptureStdout();
        EXPECT_FALSE(list.Insert(3));
        std::string out = GetCapturedStdout();
        // The spelling is what the library prints, and the text has to match it literally.
        EXPECT_NE(out.find("Assersion [NULL != InsertRetNode(val)] failed"), std::string::npos) << out;
    }
    EXPECT_EQ(values(list), (std::vector<uint32_t>{1}));
    EXPECT_EQ(list.GetCount(), 1u);
}

TEST(NelRBTree, RandomInsertsAndDeletesKeepInvariantsAgainstStdMap)
{
    NelRBTree<uint32_t, uint32_t> tree;
    std::map<uint32_t, uint32_t> model;
    // The fixed seed makes the operation number in a failure message reproducible.
    std::mt19937 rng(2024);
    const int kOps = 100000;
    for (int i = 0; i < kOps; ++i) {
        // Keys from a range about the size of the tree, so deletes often hit.
        uint32_t key = rng() % 20000;
        // The first half inserts in two of three steps and the second half in one of three, so the
        // tree grows and then shrinks.
        bool insert = (i < kOps / 2) ? rng() % 3 != 0 : rng() % 3 == 0;
        auto* node = tree.Search(key);
        ASSERT_EQ(node != nullptr, model.count(key) == 1) << "key " << key << " op " << i;
        if (insert && !node) {
            uint32_t value = static_cast<uint32_t>(i);
            ASSERT_TRUE(tree.Insert(key, value));
            model[key] = value;
        } else if (!insert && node) {
            ASSERT_EQ(node->m_val, model[key]);
            // Delete only unlinks the node and returns it; the caller then owns it and has to
            // release it with FreeNode.
            NelRBTree<uint32_t, uint32_t>::FreeNode(tree.Delete(node));
            model.erase(key);
        }
        ASSERT_EQ(tree.GetCount(), model.size());
        // A check visits the whole tree, so it runs after every operation only while the tree is
        // young and after every thousandth later.
        if (i % 1000 == 0 || i < 2000) {
            ASSERT_EQ(checkTree(tree), "") << "after op " << i;
        }
    }
    ASSERT_EQ(checkTree(tree), "");
    std::vector<std::pair<uint32_t, uint32_t>> walked;
    EXPECT_EQ(tree.Walk([&](auto* n) { walked.emplace_back(n->m_key, n->m_val); }), model.size());
    // std::map iterates in ascending key order, so equality also proves that Walk goes in order.
    EXPECT_EQ(walked, (std::vector<std::pair<uint32_t, uint32_t>>(model.begin(), model.end())));
    tree.Clear();
    EXPECT_EQ(tree.GetCount(), 0u);
    EXPECT_EQ(tree.GetRoot(), tree.GetNil());
    EXPECT_EQ(checkTree(tree), "");
}

TEST(NelRBTree, TakesDuplicateKeysAndKeepsThemOrdered)
{
    NelRBTree<int, int> tree;
    // Each key from 0 to 4 is inserted ten times.
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(tree.Insert(i % 5, i));
    EXPECT_EQ(tree.GetCount(), 50u);
    EXPECT_EQ(checkTree(tree), "");
    std::vector<int> keys;
    tree.Walk([&](auto* n) { keys.push_back(n->m_key); });
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    // Search returns one of the equal nodes at a time. The loop ends when all ten are gone,
    // leaving 40.
    while (auto* n = tree.Search(3))
        NelRBTree<int, int>::FreeNode(tree.Delete(n));
    EXPECT_EQ(tree.GetCount(), 40u);
    EXPECT_EQ(checkTree(tree), "");
}

TEST(NelRBTree, RefusesNilDeleteAndImpossibleRotations)
{
    NelRBTree<int, int> tree;
    ASSERT_TRUE(tree.Insert(1, 10));
    // The only node has the sentinel on both sides, so neither rotation has a child to lift.
    auto* only = tree.GetRoot();
    struct Case {
        std::function<bool()> call;
        const char* text;
    };
    const Case cases[] = {
        {[&] { return tree.Delete(tree.GetNil()) != nullptr; }, ": nil can not be deleted\n"},
        {[&] { return tree.RotateLeft(only); }, ": The right children can not be nil\n"},
        {[&] { return tree.RotateRight(only); }, ": The left children can not be nil\n"},
    };
    for (const Case& c : cases) {
        CaptureStdout();
        EXPECT_FALSE(c.call());
        std::string out = GetCapturedStdout();
        EXPECT_EQ(out.rfind("Line", 0), 0u) << out;
        EXPECT_NE(out.find(c.text), std::string::npos) << out;
    }
    EXPECT_EQ(tree.GetCount(), 1u);
    EXPECT_EQ(checkTree(tree), "");

    // Declared after the tree, so it is destroyed first and the pool is usable again when the tree
    // goes away.
    PoolExhausted exhausted;
    CaptureStdout();
    EXPECT_FALSE(tree.Insert(2, 20));
    std::string out = GetCapturedStdout();
    EXPECT_NE(out.find(": Invalid parameter\n"), std::string::npos) << out;
    EXPECT_EQ(tree.GetCount(), 1u);
}

TEST(NelMap, RefusesDuplicatesAndListsKeysInInsertionAndAscendingOrder)
{
    NelMap<uint32_t, void*> map;
    int dummy[4];
    const uint32_t order[] = {30, 10, 20, 40};
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(map.Insert(order[i], &dummy[i]));
    // A duplicate key is refused and does not overwrite the stored value.
    EXPECT_FALSE(map.Insert(10, nullptr));
    EXPECT_EQ(map.GetCount(), 4u);
    void* found = nullptr;
    ASSERT_TRUE(map.Find(10, &found));
    EXPECT_EQ(found, &dummy[1]) << "a refused insert keeps the old value";

    uint32_t keys[4] = {};
    // GetAllKeys lists keys in insertion order, while GetAllElems lists them in ascending order
    // with matching values: key 10 comes first with the second dummy.
    EXPECT_EQ(map.GetAllKeys(keys), 4u);
    EXPECT_EQ(std::vector<uint32_t>(keys, keys + 4), (std::vector<uint32_t>{30, 10, 20, 40}));
    uint32_t sorted[4] = {};
    void* vals[4] = {};
    EXPECT_EQ(map.GetAllElems(sorted, vals), 4u);
    EXPECT_EQ(std::vector<uint32_t>(sorted, sorted + 4), (std::vector<uint32_t>{10, 20, 30, 40}));
    EXPECT_EQ(vals[0], &dummy[1]);
    EXPECT_EQ(vals[3], &dummy[3]);
    // Null arrays are allowed here and just return the count. GetAllKeys, by contrast, reports an
    // assertion for a null array and returns 0.
    EXPECT_EQ(map.GetAllElems(nullptr, nullptr), 4u);

    EXPECT_FALSE(map.Remove(99));
    EXPECT_EQ(map.GetCount(), 4u);
    EXPECT_TRUE(map.Remove(30));  // the first key and a node with two children
    EXPECT_FALSE(map.Find(30));
    ASSERT_TRUE(map.Insert(30, &dummy[0]));  // comes back at the end of the key order
    EXPECT_EQ(map.GetAllKeys(keys), 4u);
    EXPECT_EQ(std::vector<uint32_t>(keys, keys + 4), (std::vector<uint32_t>{10, 20, 40, 30}));
    // Deleting a node with two children rearranges the tree, so the remaining keys must still lead
    // to their own values.
    for (uint32_t k : {10u, 20u, 40u})
        EXPECT_EQ(*map.Lookup(k), &dummy[k == 10 ? 1 : k == 20 ? 2 : 3]) << k;
    EXPECT_EQ(checkTree(map.GetTree()), "");

    CaptureStdout();
    EXPECT_EQ(map.GetAllKeys(nullptr), 0u);
    EXPECT_NE(GetCapturedStdout().find("Assersion [pArray != NULL] failed"), std::string::npos);
}

TEST(NelMap, TextKeysCompareByContent)
{
    NelMap<std::string, uint8_t> busy;
    // Built at run time, so its characters lie elsewhere than those of the literal below;
    // comparing addresses would miss the match.
    std::string disk = std::string("MODEL-A") + "SERIAL1";
    EXPECT_TRUE(busy.Insert(disk, 1));
    EXPECT_FALSE(busy.Insert("MODEL-ASERIAL1", 1));
    EXPECT_TRUE(busy.Insert("MODEL-B", 1));
    uint8_t flag = 0;
    EXPECT_TRUE(busy.Find(std::string("MODEL-ASERIAL1"), &flag));
    EXPECT_EQ(flag, 1);
    EXPECT_TRUE(busy.Remove("MODEL-B"));
    EXPECT_FALSE(busy.Find("MODEL-B"));
    busy.Clear();
    EXPECT_EQ(busy.GetCount(), 0u);
    // Clear empties the map but leaves it usable, and a key it held before counts as new.
    EXPECT_TRUE(busy.Insert("MODEL-B", 1));
}

TEST(NelMap, RandomOperationsAgreeWithStdMap)
{
    NelMap<uint32_t, uint32_t> map;
    std::map<uint32_t, uint32_t> model;
    // Mirrors the map's key order: a removed key leaves its place, and one inserted again goes to
    // the end.
    std::vector<uint32_t> insertionOrder;
    std::mt19937 rng(77);
    for (int i = 0; i < 20000; ++i) {
        // The small key range makes refused inserts and failed removals frequent, so both outcomes
        // are compared with the model.
        uint32_t key = rng() % 3000;
        if (rng() % 2) {
            bool fresh = model.count(key) == 0;
            ASSERT_EQ(map.Insert(key, key * 3), fresh);
            if (fresh) {
                model[key] = key * 3;
                insertionOrder.push_back(key);
            }
        } else {
            bool present = model.erase(key) == 1;
            ASSERT_EQ(map.Remove(key), present);
            if (present)
                insertionOrder.erase(std::find(insertionOrder.begin(), insertionOrder.end(), key));
        }
        ASSERT_EQ(map.GetCount(), model.size());
    }
    std::vector<uint32_t> keys(map.GetCount());
    map.GetAllKeys(keys.data());
    EXPECT_EQ(keys, insertionOrder);
    std::vector<uint32_t> sorted(map.GetCount()), vals(map.GetCount());
    map.GetAllElems(sorted.data(), vals.data());
    size_t i = 0;
    for (auto& [k, v] : model) {
        ASSERT_EQ(sorted[i], k);
        ASSERT_EQ(vals[i], v);
        ++i;
    }
    EXPECT_EQ(checkTree(map.GetTree()), "");
}

TEST(NelMap, FailedNodeLeavesMapUnchanged)
{
    NelMap<uint32_t, uint32_t> map;
    ASSERT_TRUE(map.Insert(1, 1));
    {
        PoolExhausted exhausted;
        CaptureStdout();
        EXPECT_FALSE(map.Insert(2, 2));
        GetCapturedStdout();
    }
    // The map keeps its key order apart from its tree, so count, lookup and key list are all
    // checked for traces of a half-finished insert.
    EXPECT_EQ(map.GetCount(), 1u);
    EXPECT_FALSE(map.Find(2));
    uint32_t keys[2] = {};
    EXPECT_EQ(map.GetAllKeys(keys), 1u);
    // The same key is accepted once the pool has memory again, so the failed attempt left nothing
    // that blocks it.
    EXPECT_TRUE(map.Insert(2, 2));
}
