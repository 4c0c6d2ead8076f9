#pragma once

// Views are entities: objects owned through strong handles (`View<T>`), seen
// through weak handles (`WeakView<T>`) that upgrade while the view lives, and
// changed through `App::update`, which runs a closure with the view and asks
// for a repaint. An entity may emit typed events to its subscribers. The app
// also holds global state, one value per type.
//
// All of this is used on the UI thread; other threads reach it through the
// executor (a later part of the kit).

#include <cassert>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace mv_ui {

class App;
class Dispatcher;
template <class T>
class Context;

using EntityId = std::uint64_t;

template <class T>
class WeakView;

template <class T>
class View {
public:
    EntityId id() const { return m_id; }
    T& get() const { return *m_ptr; }
    T* operator->() const { return m_ptr.get(); }
    WeakView<T> downgrade() const;
    friend bool operator==(const View& a, const View& b) { return a.m_ptr == b.m_ptr; }

private:
    friend class App;
    template <class U>
    friend class WeakView;
    View(std::shared_ptr<T> p, EntityId id) : m_ptr(std::move(p)), m_id(id) {}
    std::shared_ptr<T> m_ptr;
    EntityId m_id = 0;
};

template <class T>
class WeakView {
public:
    WeakView() = default;
    std::optional<View<T>> upgrade() const {
        if (auto p = m_ptr.lock()) return View<T>(std::move(p), m_id);
        return std::nullopt;
    }
    bool alive() const { return !m_ptr.expired(); }
    EntityId id() const { return m_id; }

private:
    template <class U>
    friend class View;
    WeakView(std::weak_ptr<T> p, EntityId id) : m_ptr(std::move(p)), m_id(id) {}
    std::weak_ptr<T> m_ptr;
    EntityId m_id = 0;
};

template <class T>
WeakView<T> View<T>::downgrade() const {
    return WeakView<T>(m_ptr, m_id);
}

// Ends its subscription when destroyed.
class Subscription {
public:
    Subscription() = default;
    Subscription(Subscription&& o) noexcept : m_alive(std::move(o.m_alive)) {}
    Subscription& operator=(Subscription&& o) noexcept {
        if (this != &o) {
            end();
            m_alive = std::move(o.m_alive);
        }
        return *this;
    }
    ~Subscription() { end(); }
    bool active() const { return m_alive && *m_alive; }
    void end() {
        if (m_alive) *m_alive = false;
        m_alive.reset();
    }

private:
    friend class App;
    friend class Dispatcher;
    explicit Subscription(std::shared_ptr<bool> alive) : m_alive(std::move(alive)) {}
    std::shared_ptr<bool> m_alive;
};

class App {
public:
    App() = default;
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    template <class T, class... Args>
    View<T> new_view(Args&&... args) {
        return View<T>(std::make_shared<T>(std::forward<Args>(args)...), ++m_next_id);
    }

    // Runs `fn(view, cx)` and asks for a repaint. Returns what `fn` returns.
    template <class T, class F>
    decltype(auto) update(const View<T>& view, F&& fn) {
        assert(std::this_thread::get_id() == m_thread && "views are updated on the UI thread");
        Context<T> cx(*this, view.downgrade());
        m_repaint = true;
        return fn(view.get(), cx);
    }

    // As `update` when the view still lives; false, and nothing run, when it
    // has been dropped.
    template <class T, class F>
    bool update(const WeakView<T>& weak, F&& fn) {
        auto strong = weak.upgrade();
        if (!strong) return false;
        update(*strong, std::forward<F>(fn));
        return true;
    }

    // Calls `fn(event)` for every `E` that `emitter` emits, until the returned
    // subscription is dropped.
    template <class E, class F>
    [[nodiscard]] Subscription subscribe(EntityId emitter, F&& fn) {
        auto alive = std::make_shared<bool>(true);
        m_subscribers[emitter].push_back(
            {std::type_index(typeid(E)), alive,
             [f = std::forward<F>(fn)](const void* ev) mutable { f(*static_cast<const E*>(ev)); }});
        return Subscription(std::move(alive));
    }

    template <class E>
    void emit(EntityId emitter, const E& event) {
        auto it = m_subscribers.find(emitter);
        if (it == m_subscribers.end()) return;
        // A subscriber may subscribe or drop subscriptions while it runs.
        auto list = it->second;
        for (auto& s : list) {
            if (*s.alive && s.type == std::type_index(typeid(E))) s.fn(&event);
        }
        auto& live = m_subscribers[emitter];
        std::erase_if(live, [](const Subscriber& s) { return !*s.alive; });
        if (live.empty()) m_subscribers.erase(emitter);
    }

    template <class T>
    void set_global(T value) {
        m_globals[std::type_index(typeid(T))] = std::make_shared<T>(std::move(value));
    }
    template <class T>
    T* global() {
        auto it = m_globals.find(std::type_index(typeid(T)));
        return it == m_globals.end() ? nullptr : static_cast<T*>(it->second.get());
    }

    void request_repaint() { m_repaint = true; }
    // Whether a repaint was asked for since the last call.
    bool take_repaint() { return std::exchange(m_repaint, false); }

private:
    struct Subscriber {
        std::type_index type;
        std::shared_ptr<bool> alive;
        std::function<void(const void*)> fn;
    };
    EntityId m_next_id = 0;
    bool m_repaint = false;
    std::thread::id m_thread = std::this_thread::get_id();
    std::unordered_map<EntityId, std::vector<Subscriber>> m_subscribers;
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_globals;
};

// What an update closure gets beside its view.
template <class T>
class Context {
public:
    Context(App& app, WeakView<T> self) : m_app(app), m_self(std::move(self)) {}

    App& app() { return m_app; }
    WeakView<T> weak_self() const { return m_self; }
    void notify() { m_app.request_repaint(); }

    template <class E>
    void emit(const E& event) { m_app.emit(m_self.id(), event); }

    // Runs `fn(self, event, cx)` for every `E` that `other` emits while this
    // view lives; the view keeps the returned subscription.
    template <class E, class U, class F>
    [[nodiscard]] Subscription subscribe(const View<U>& other, F&& fn) {
        return m_app.subscribe<E>(other.id(), [app = &m_app, self = m_self, f = std::forward<F>(fn)](const E& ev) mutable {
            app->update(self, [&](T& view, Context<T>& cx) { f(view, ev, cx); });
        });
    }

private:
    App& m_app;
    WeakView<T> m_self;
};

}  // namespace mv_ui
