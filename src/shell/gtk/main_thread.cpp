#include "shell/gtk/main_thread.h"

#include <glib.h>

namespace kelvado {

namespace {

gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

MainThread::MainThread() : main_id_(std::this_thread::get_id()) {}

void MainThread::post(std::function<void()> work) {
  if (closed()) return;
  if (is_current()) {
    work();
    return;
  }
  // An idle source on the default context, not g_main_context_invoke: that would run the work
  // on this thread whenever the main context happens to be free (before the loop runs).
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_posted, new std::function<void()>(std::move(work)), delete_posted);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

}  // namespace kelvado
