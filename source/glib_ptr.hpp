// Owning pointers for GLib objects, errors and strings, and signal connections to
// members. No GTK here.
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

// A new reference to OBJECT, owned.
template <typename T> Ref<T> newRef(T* object) {
    return Ref<T>{static_cast<T*>(g_object_ref(object))};
}

// The address a C call fills in (GError**, gchar**), adopted by OWNER once the call
// returns: `call(..., outParam(error))`.
template <typename Owner> class OutParam {
  public:
    explicit OutParam(Owner& owner) : owner_(owner) {}
    OutParam(const OutParam&) = delete;
    ~OutParam() { owner_.reset(raw_); }
    operator typename Owner::pointer *() { return &raw_; }

  private:
    Owner& owner_;
    typename Owner::pointer raw_ = nullptr;
};

template <typename Owner> OutParam<Owner> outParam(Owner& owner) {
    return OutParam<Owner>{owner};
}

// Connects SIGNAL of INSTANCE to a member of SELF that takes no argument; the emitter and
// the signal's arguments are not passed on.
template <auto Method, typename Self>
void connectTo(gpointer instance, const char* signal, Self* self) {
    g_signal_connect_swapped(instance, signal, G_CALLBACK(+[](Self* s) { (s->*Method)(); }), self);
}

} // namespace kalvento
