// Owning pointers for GLib objects, errors and strings. No GTK here.
#pragma once

#include <glib-object.h>
#include <memory>

namespace kalvento {

template <typename T> using Ref = std::unique_ptr<T, decltype([](T* p) { g_object_unref(p); })>;

using ErrorPtr = std::unique_ptr<GError, decltype([](GError* e) { g_error_free(e); })>;

using GCharPtr = std::unique_ptr<char, decltype([](char* s) { g_free(s); })>;

} // namespace kalvento
