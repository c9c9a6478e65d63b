// Owning pointers for GLib objects, errors and strings. No GTK here.
#pragma once

#include <glib-object.h>
#include <memory>

namespace kalvento {

// Named deleters, not lambdas: a lambda's type differs in every file that includes this.
struct ObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct GFree {
    void operator()(gpointer p) const { g_free(p); }
};

template <typename T> using Ref = std::unique_ptr<T, ObjectUnref>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using GCharPtr = std::unique_ptr<char, GFree>;

} // namespace kalvento
