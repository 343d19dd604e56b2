// Owners for GLib and libsoup objects, shared by every C++ file of the project.
//
//   GRef<T>        one reference to a GObject (or another ref-counted GLib type); the constructor
//                  from a raw pointer takes a reference, adopt() takes over one that a _new call
//                  just returned.
//   GUnique<T>     std::unique_ptr with the right free function for T.
//   GUniqueOut<T>  adapter for out-parameters: `GUniqueOut<GError> error; f(&error.out());`
//   GObjectList    a GList that holds one reference to each of its objects.
//   destroySource  takes an attached source off its main context and drops its owner's reference.
//
// Records whose layout the C ABI fixes keep raw pointers; these owners are for locals and for
// C++-only state.
#pragma once

#include <gio/gio.h>
#include <glib-object.h>
#include <glib.h>

#include <memory>
#include <utility>

#if __has_include(<libsoup/soup.h>)
#include <libsoup/soup.h>
#define QORU_HAVE_SOUP 1
#endif

namespace qoru {

// ---- unique owners ----------------------------------------------------------------------------

template <typename T> struct GDeleter;

#define QORU_DEFINE_DELETER(Type, fn)                                                                                  \
    template <> struct GDeleter<Type> {                                                                                \
        void operator()(Type* p) const noexcept                                                                        \
        {                                                                                                              \
            if (p)                                                                                                     \
                fn(p);                                                                                                 \
        }                                                                                                              \
    };

QORU_DEFINE_DELETER(char, g_free)
QORU_DEFINE_DELETER(char*, g_strfreev)
QORU_DEFINE_DELETER(GError, g_error_free)
QORU_DEFINE_DELETER(GHashTable, g_hash_table_unref)
QORU_DEFINE_DELETER(GPtrArray, g_ptr_array_unref)
QORU_DEFINE_DELETER(GArray, g_array_unref)
QORU_DEFINE_DELETER(GBytes, g_bytes_unref)
QORU_DEFINE_DELETER(GDateTime, g_date_time_unref)
QORU_DEFINE_DELETER(GTimeZone, g_time_zone_unref)
QORU_DEFINE_DELETER(GMainLoop, g_main_loop_unref)
QORU_DEFINE_DELETER(GMainContext, g_main_context_unref)
QORU_DEFINE_DELETER(GAsyncQueue, g_async_queue_unref)
QORU_DEFINE_DELETER(GVariant, g_variant_unref)
QORU_DEFINE_DELETER(GKeyFile, g_key_file_free)
QORU_DEFINE_DELETER(GMappedFile, g_mapped_file_unref)
QORU_DEFINE_DELETER(GOptionContext, g_option_context_free)
QORU_DEFINE_DELETER(GSource, g_source_unref)
QORU_DEFINE_DELETER(GTimer, g_timer_destroy)
#ifdef QORU_HAVE_SOUP
QORU_DEFINE_DELETER(SoupURI, soup_uri_free)
#endif

template <> struct GDeleter<GString> {
    void operator()(GString* p) const noexcept
    {
        if (p)
            g_string_free(p, TRUE);
    }
};

template <> struct GDeleter<GList> {
    void operator()(GList* p) const noexcept { g_list_free(p); }
};

// A list that holds one reference to each of its objects (the extensions that a WebSocket
// handshake accepted, for one).
struct GObjectListDeleter {
    void operator()(GList* p) const noexcept { g_list_free_full(p, g_object_unref); }
};
using GObjectList = std::unique_ptr<GList, GObjectListDeleter>;

#undef QORU_DEFINE_DELETER

template <typename T> using GUnique = std::unique_ptr<T, GDeleter<T>>;

// Out-parameter adapter: hands a T** to a C call, owns what the call stored.
template <typename T> class GUniqueOut {
public:
    GUniqueOut() = default;
    GUniqueOut(const GUniqueOut&) = delete;
    GUniqueOut& operator=(const GUniqueOut&) = delete;
    ~GUniqueOut() { reset(); }

    T*& out()
    {
        reset();
        return m_ptr;
    }
    T* get() const { return m_ptr; }
    T* operator->() const { return m_ptr; }
    explicit operator bool() const { return m_ptr != nullptr; }
    T* release() { return std::exchange(m_ptr, nullptr); }
    void reset()
    {
        if (m_ptr)
            GDeleter<T>()(std::exchange(m_ptr, nullptr));
    }

private:
    T* m_ptr = nullptr;
};

// ---- reference owners -------------------------------------------------------------------------

template <typename T> struct GRefTraits {
    static T* ref(T* p) { return static_cast<T*>(g_object_ref(p)); }
    static void unref(T* p) { g_object_unref(p); }
};

template <> struct GRefTraits<GHashTable> {
    static GHashTable* ref(GHashTable* p) { return g_hash_table_ref(p); }
    static void unref(GHashTable* p) { g_hash_table_unref(p); }
};

template <> struct GRefTraits<GMainContext> {
    static GMainContext* ref(GMainContext* p) { return g_main_context_ref(p); }
    static void unref(GMainContext* p) { g_main_context_unref(p); }
};

template <> struct GRefTraits<GMainLoop> {
    static GMainLoop* ref(GMainLoop* p) { return g_main_loop_ref(p); }
    static void unref(GMainLoop* p) { g_main_loop_unref(p); }
};

template <> struct GRefTraits<GBytes> {
    static GBytes* ref(GBytes* p) { return g_bytes_ref(p); }
    static void unref(GBytes* p) { g_bytes_unref(p); }
};

template <> struct GRefTraits<GSource> {
    static GSource* ref(GSource* p) { return g_source_ref(p); }
    static void unref(GSource* p) { g_source_unref(p); }
};

#ifdef QORU_HAVE_SOUP
// A client context is a ref-counted boxed type: its copy is a reference.
template <> struct GRefTraits<SoupClientContext> {
    static SoupClientContext* ref(SoupClientContext* p)
    {
        return static_cast<SoupClientContext*>(g_boxed_copy(SOUP_TYPE_CLIENT_CONTEXT, p));
    }
    static void unref(SoupClientContext* p) { g_boxed_free(SOUP_TYPE_CLIENT_CONTEXT, p); }
};
#endif

template <typename T> class GRef {
public:
    GRef() = default;
    // Takes a reference of its own.
    explicit GRef(T* p)
        : m_ptr(p ? GRefTraits<T>::ref(p) : nullptr)
    {
    }
    GRef(const GRef& other)
        : GRef(other.m_ptr)
    {
    }
    GRef(GRef&& other) noexcept
        : m_ptr(std::exchange(other.m_ptr, nullptr))
    {
    }
    ~GRef() { reset(); }

    GRef& operator=(GRef other) noexcept
    {
        std::swap(m_ptr, other.m_ptr);
        return *this;
    }

    // Takes over the reference that the caller holds (what a _new call returned).
    static GRef adopt(T* p)
    {
        GRef r;
        r.m_ptr = p;
        return r;
    }

    T* get() const { return m_ptr; }
    T* operator->() const { return m_ptr; }
    explicit operator bool() const { return m_ptr != nullptr; }
    // Gives up the reference without dropping it.
    T* leak() { return std::exchange(m_ptr, nullptr); }
    void reset()
    {
        if (m_ptr)
            GRefTraits<T>::unref(std::exchange(m_ptr, nullptr));
    }

private:
    T* m_ptr = nullptr;
};

template <typename T> GRef<T> adoptGRef(T* p)
{
    return GRef<T>::adopt(p);
}

// ---- main-loop sources --------------------------------------------------------------------------

// Takes an attached source off its main context and drops the reference in `source`, which is
// left null; nothing when it is null already.
inline void destroySource(GSource*& source)
{
    if (!source)
        return;
    g_source_destroy(source);
    g_source_unref(std::exchange(source, nullptr));
}

// The same for a source held by an owner. The owner is null before the source's destroy
// notifications run, so that one of them that stops the source again finds nothing to stop.
inline void destroySource(GRef<GSource>& source)
{
    GRef<GSource> taken = std::move(source);
    if (taken)
        g_source_destroy(taken.get());
}

} // namespace qoru
