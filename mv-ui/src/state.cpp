/*
 * Gives elements keys that stay the same from frame to frame and keeps hook state under them.
 * IdResolver::run empties its table of claimed keys and walks the tree; on the way each hook gets
 * its value from ElementStateStore::use, which marks it with the frame number. A subtree attached
 * later goes through run_added, and end_frame comes last, because it destroys every value not
 * marked in that frame.
 */
#include "mv_ui/state.hpp"

#include <algorithm>

namespace mv_ui {

// FNV-1a with the seed folded into the start value, so the same name under two scopes gives
// different hashes.
std::uint64_t hash_text(std::string_view text, std::uint64_t seed) {
    std::uint64_t h = 0xcbf29ce484222325ull ^ seed;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

// The two arguments play different roles: swapping parent key and position gives another key.
std::uint64_t mix_key(std::uint64_t a, std::uint64_t b) {
    std::uint64_t z = a + 0x9e3779b97f4a7c15ull + (b << 6) + (b >> 2) + b * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    return z == 0 ? 1 : z;  // 0 marks a free slot
}

ElementStateStore::~ElementStateStore() {
    // Values are held as untyped pointers, so each entry's own destroyer has to free it.
    for (auto& [key, e] : m_entries) e.destroy(e.value);
}

// The value for `key`, created on first use. The pointer holds until end_frame drops the entry or
// a hook of another type asks for the same key.
void* ElementStateStore::use(std::uint64_t key, const StateHookBase& hook, std::uint64_t frame) {
    auto it = m_entries.find(key);
    if (it != m_entries.end()) {
        // Without this check a hook could get a value of the wrong type; on a mismatch the old
        // value is destroyed and a new one made.
        if (it->second.type == std::type_index(hook.type())) {
            it->second.last_frame = frame;
            return it->second.value;
        }
        it->second.destroy(it->second.value);
        m_entries.erase(it);
    }
    Entry e{std::type_index(hook.type()), hook.create(), hook.destroyer(), frame};
    m_entries.emplace(key, e);
    return e.value;
}

void ElementStateStore::end_frame(std::uint64_t frame) {
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        // Missing a single frame is enough to lose the state; an element that returns later starts
        // afresh.
        if (it->second.last_frame != frame) {
            it->second.destroy(it->second.value);
            it = m_entries.erase(it);
        } else {
            ++it;
        }
    }
}

std::uint64_t IdResolver::claim(std::uint64_t key) {
    // Kept at most half full, so a probe always reaches an empty slot. Sizes are 64 and its
    // doublings, which lets a mask replace the modulo: with 32 keys in 64 slots, the next claim
    // grows the table to 128.
    if ((m_count + 1) * 2 > m_used.size()) {
        std::vector<std::uint64_t> old = std::move(m_used);
        m_used.assign(std::max<std::size_t>(64, old.size() * 2), 0);
        m_count = 0;
        for (std::uint64_t k : old) {
            if (!k) continue;
            std::size_t i = k & (m_used.size() - 1);
            while (m_used[i]) i = (i + 1) & (m_used.size() - 1);
            m_used[i] = k;
            ++m_count;
        }
    }
    // A repeat of a key in one frame becomes a key of its own, numbered by
    // its order of appearance.
    for (std::uint64_t n = 1;; ++n) {
        std::size_t i = key & (m_used.size() - 1);
        bool taken = false;
        while (m_used[i]) {
            if (m_used[i] == key) {
                taken = true;
                break;
            }
            i = (i + 1) & (m_used.size() - 1);
        }
        if (!taken) {
            m_used[i] = key;
            ++m_count;
            return key;
        }
        // With K taken, the second claim gets mix(K, 1) and a third mixes that again with 2. Which
        // element gets which key depends on the order of the walk, so reordering duplicates swaps
        // their state.
        key = mix_key(key, n);
    }
}

void IdResolver::run(Element& root, FrameContext& cx, ElementStateStore& store) {
    // Cleared but not shrunk, so a tree of similar size needs no new allocation.
    std::fill(m_used.begin(), m_used.end(), 0);
    m_count = 0;
    constexpr std::uint64_t kSeed = 0x5eed;
    // Handled here because visit gives keys to elements with an id and to the children of the one
    // it is at, which leaves out a root without an id.
    if (root.m_id.empty()) root.m_id_key = claim(mix_key(kSeed, 0));
    visit(root, kSeed, cx, store);
}

// Must follow run in the same frame: it builds on the root's key and on the keys already claimed.
void IdResolver::run_added(Element& root, Element& child, FrameContext& cx, ElementStateStore& store) {
    constexpr std::uint64_t kSeed = 0x5eed;
    // The largest 64-bit value takes the place of a sibling position that visit would not reach,
    // which keeps this key apart from the root's other children.
    if (child.m_id.empty()) child.m_id_key = claim(mix_key(root.m_id_key, ~std::uint64_t(0)));
    visit(child, root.m_id.empty() ? kSeed : root.m_id_key, cx, store);
}

void IdResolver::visit(Element& e, std::uint64_t scope, FrameContext& cx, ElementStateStore& store) {
    if (!e.m_id.empty()) {
        std::uint64_t k = hash_text(e.m_id.name, scope);
        // The added 1 tells index 0 from no index at all.
        k = mix_key(k, e.m_id.index ? std::uint64_t(*e.m_id.index) + 1 : 0);
        e.m_id_key = claim(k);
    }
    // (Elements without an id got their key from their parent below.)
    if (e.m_extras) {
        for (StateHookBase* h = e.m_extras->state_hooks; h; h = h->next) {
            // The hook's type name is part of the key, so hooks of different types on one element
            // keep separate values.
            std::uint64_t key = mix_key(e.m_id_key, hash_text(h->type().name(), 0));
            h->run(e, cx, store.use(key, *h, cx.frame_number()));
        }
    }
    // All siblings are counted, with or without an id. Inserting one in front therefore changes
    // the keys of the later ones that have no id, and their state with them.
    std::uint64_t position = 0;
    for (Element* c = e.m_first_child; c; c = c->m_next_sibling, ++position) {
        if (c->m_id.empty()) c->m_id_key = claim(mix_key(e.m_id_key, position));
        // Elements without an id pass their scope on, so wrapping a named element in an unnamed
        // container leaves its key as it was.
        visit(*c, e.m_id.empty() ? scope : e.m_id_key, cx, store);
    }
}

}  // namespace mv_ui
