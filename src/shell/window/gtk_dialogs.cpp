/*
 * Shows native GTK file choosers and gives the chosen paths to the thread that asked. On the main
 * loop's own thread, Ask runs the chooser in a nested loop; any other thread registers a Pending
 * in open_, has show run on the main loop and blocks on a future. Either the chooser's response or
 * closeAll fulfils that future, and mu_ with the answered flag lets just one of them do it. A
 * cancelled dialog and a closed one both give an empty list.
 */
#include "shell/window/gtk_dialogs.h"

#include <algorithm>

#include "shell/window/main_thread.h"

namespace ondalux::shell::window {

// Shared between the waiting thread and the main loop. The flag answered changes under mu_
// together with the promise, because setting a promise twice throws. chooser is null until show
// has run and again once its release is arranged.
struct GtkDialogs::Pending {
  app::DialogRequest request;
  std::promise<std::vector<std::string>> answer;
  GtkFileChooserNative* chooser = nullptr;
  bool answered = false;
};

namespace {

// The caller owns the reference returned and must release it; a native chooser is no widget that a
// parent would free.
GtkFileChooserNative* makeChooser(const app::DialogRequest& r, GtkWindow* parent) {
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  switch (r.Kind) {
    case app::DialogKind::Folder:
      action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
      break;
    case app::DialogKind::Open:
      action = GTK_FILE_CHOOSER_ACTION_OPEN;
      break;
    case app::DialogKind::OpenMultiple:
      action = GTK_FILE_CHOOSER_ACTION_OPEN;
      break;
    case app::DialogKind::Save:
      action = GTK_FILE_CHOOSER_ACTION_SAVE;
      break;
  }
  const char* accept = r.Kind == app::DialogKind::Save ? "_Save" : "_Open";
  GtkFileChooserNative* native = gtk_file_chooser_native_new(r.Title.c_str(), parent, action, accept, "_Cancel");
  GtkFileChooser* fc = GTK_FILE_CHOOSER(native);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  // Open and OpenMultiple share one action and differ only here.
  gtk_file_chooser_set_select_multiple(fc, r.Kind == app::DialogKind::OpenMultiple);
  gtk_file_chooser_set_create_folders(fc, r.CanCreateFolders);
  if (r.Kind == app::DialogKind::Save) {
    gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    // Sets a suggested name, which need not exist in the folder yet.
    if (!r.DefaultName.empty()) gtk_file_chooser_set_current_name(fc, r.DefaultName.c_str());
  }
  if (!r.DefaultDirectory.empty()) gtk_file_chooser_set_current_folder(fc, r.DefaultDirectory.c_str());
  // Dot-files stay out of the listing unless the user asks for them.
  gtk_file_chooser_set_show_hidden(fc, FALSE);
  for (const auto& s : r.Shortcuts) {
    // Fails harmlessly for a folder the chooser lists already (home is one of its places).
    gtk_file_chooser_add_shortcut_folder(fc, s.Path.c_str(), nullptr);
  }
  for (const auto& f : r.Filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.Name.c_str());
    for (const auto& p : f.Patterns) gtk_file_filter_add_pattern(filter, p.c_str());
    gtk_file_chooser_add_filter(fc, filter);  // takes the floating reference
  }
  return native;
}

// GTK hands over both the list and its strings, so each string is freed after copying and the
// cells at the end.
std::vector<std::string> chosenFiles(GtkFileChooserNative* native) {
  std::vector<std::string> paths;
  GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
  for (GSList* l = files; l; l = l->next) {
    paths.emplace_back(static_cast<char*>(l->data));
    g_free(l->data);
  }
  g_slist_free(files);
  return paths;
}

}  // namespace

std::vector<std::string> GtkDialogs::Ask(const app::DialogRequest& request) {
  if (g_main_context_is_owner(g_main_context_default())) {
    // Called on the main loop itself: waiting for it would never end, so run a nested loop.
    GtkFileChooserNative* native = makeChooser(request, parent_);
    std::vector<std::string> paths;
    // Every response but accept, such as cancel or closing the window, leaves the list empty.
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(native)) == GTK_RESPONSE_ACCEPT) paths = chosenFiles(native);
    g_object_unref(native);
    return paths;
  }
  auto pending = std::make_shared<Pending>();
  pending->request = request;
  std::future<std::vector<std::string>> answer = pending->answer.get_future();
  {
    std::lock_guard lock(mu_);
    // Checked under the same lock that adds the entry: either closeAll finds this request in
    // open_, or this call sees closing_. Otherwise the thread could wait for an answer that nobody
    // gives.
    if (closing_) return {};
    open_.push_back(pending.get());
  }
  onMain([this, pending] { show(pending.get()); });
  // Waits without holding mu_, which the response handler and closeAll need in order to answer.
  std::vector<std::string> paths = answer.get();
  // Keep PENDING alive until the main loop has let go of it as well.
  onMain([pending] {});
  return paths;
}

void GtkDialogs::show(Pending* pending) {
  {
    std::lock_guard lock(mu_);
    // closeAll may have answered between the posting of this call and its run; a chooser shown now
    // would have nobody waiting for it.
    if (pending->answered) return;
  }
  pending->chooser = makeChooser(pending->request, parent_);
  // The handler is a plain C callback without captures, so its context travels as the data pointer
  // and is deleted when the signal connection goes away.
  struct Ctx {
    GtkDialogs* self;
    Pending* pending;
  };
  g_signal_connect_data(
      pending->chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer data) {
        auto* c = static_cast<Ctx*>(data);
        std::vector<std::string> paths;
        if (response == GTK_RESPONSE_ACCEPT) paths = chosenFiles(GTK_FILE_CHOOSER_NATIVE(d));
        std::lock_guard lock(c->self->mu_);
        // closeAll came first: the promise is already set, and the chooser is its to release.
        if (c->pending->answered) return;
        // Released once the signal emission is over, never from inside it.
        c->pending->chooser = nullptr;
        g_idle_add(
            +[](gpointer chooser) -> gboolean {
              g_object_unref(chooser);
              return G_SOURCE_REMOVE;
            },
            d);
        c->pending->answered = true;
        auto& open = c->self->open_;
        // Taken out of open_ before the promise is set, because the woken thread may then let go
        // of the Pending and closeAll must not find a stale pointer.
        open.erase(std::remove(open.begin(), open.end(), c->pending), open.end());
        c->pending->answer.set_value(std::move(paths));
      }),
      new Ctx{this, pending}, [](gpointer data, GClosure*) { delete static_cast<Ctx*>(data); }, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(pending->chooser));
}

// Answers every waiting thread under the lock before touching a window, so a response arriving
// meanwhile finds answered set and backs off.
void GtkDialogs::closeAll() {
  std::vector<Pending*> open;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    open.swap(open_);
    for (Pending* p : open) {
      p->answered = true;
      p->answer.set_value({});
    }
  }
  for (Pending* p : open) {
    // Null when show has not run yet; it will then see answered and create nothing.
    if (!p->chooser) continue;
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(p->chooser));
    // Destroying a native dialog hides it but drops no reference, so the one from makeChooser is
    // released separately.
    g_object_unref(p->chooser);
    p->chooser = nullptr;
  }
}

}  // namespace ondalux::shell::window
