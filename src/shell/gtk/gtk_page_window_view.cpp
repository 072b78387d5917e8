// The window's page view: the bridge into the program's own pages, what the view may load and
// open, and the messages its page sends to the core.
#include "shell/gtk/gtk_page_window.h"

#include <memory>

#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/page_web_context.h"

namespace kelvado {

namespace {

constexpr const char* kBridgeChannel = "kelvado";

}  // namespace

void GtkPageWindow::create_view(WebKitWebView* related) {
  content_ = webkit_user_content_manager_new();
  const std::string script = shell_.page_script(config_.label, page_key_);
  // The bridge, with the key, the window's label and the system facts, goes into the program's
  // own documents only: a document of another origin never sees it.
  const std::string own_pages = std::string(kPageOrigin) + "/*";
  const char* const allow_list[] = {own_pages.c_str(), nullptr};
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content_, user_script);
  webkit_user_script_unref(user_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kBridgeChannel, nullptr);
  g_signal_connect(content_, "script-message-with-reply-received::kelvado", G_CALLBACK(on_message_with_reply),
                   this);

  view_ = shell_.web_context().create_view(content_, config_.javascript_enabled, related);
  g_object_ref_sink(view_);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission_request), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
}

void GtkPageWindow::release_view() {
  if (view_ != nullptr) {
    g_signal_handlers_disconnect_by_data(view_, this);
    g_object_unref(view_);
  }
  if (content_ != nullptr) {
    g_signal_handlers_disconnect_by_data(content_, this);
    webkit_user_content_manager_unregister_script_message_handler(content_, kBridgeChannel);
    g_object_unref(content_);
  }
  view_ = nullptr;
  content_ = nullptr;
}

void GtkPageWindow::load_page() {
  if (load_started_ || view_ == nullptr) return;
  load_started_ = true;
  webkit_web_view_load_uri(view_, page_address(config_.page).c_str());
}

void GtkPageWindow::run_script(const std::string& script) {
  if (view_ == nullptr) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void GtkPageWindow::load_unchecked(const std::string& address) {
  if (view_ == nullptr) return;
  unchecked_address_ = address;
  webkit_web_view_load_uri(view_, address.c_str());
}

// ---- signals ----

gboolean GtkPageWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer self) {
  auto* window = static_cast<GtkPageWindow*>(self);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* address = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      const std::string target = address != nullptr ? address : "";
      // Pages move only within the program's origin: no links out, no dropped files.
      if (is_program_address(target)) {
        webkit_policy_decision_use(decision);
      } else if (!window->unchecked_address_.empty() && target == window->unchecked_address_) {
        window->unchecked_address_.clear();
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      // Nothing is downloaded: what the view cannot show is dropped.
      if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}

GtkWidget* GtkPageWindow::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // pages open no new views
}

void GtkPageWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* window = static_cast<GtkPageWindow*>(self);
  if (event == WEBKIT_LOAD_FINISHED) window->shell_.page_load_finished();
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const char* address = webkit_web_view_get_uri(view);
  window->page_origin_ = origin_of(address != nullptr ? address : "");
  // What was kept for the document before is not handed to this one (it may be another origin's).
  window->shell_.page_document_changed(*window);
}

gboolean GtkPageWindow::on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  // The pages need no device, location or notification access.
  webkit_permission_request_deny(request);
  return TRUE;
}

void GtkPageWindow::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                              gpointer self) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  // A crashed page comes back fresh rather than leaving an empty window.
  auto* window = static_cast<GtkPageWindow*>(self);
  webkit_web_view_load_uri(view, page_address(window->config_.page).c_str());
}

gboolean GtkPageWindow::on_message_with_reply(WebKitUserContentManager*, JSCValue* value,
                                              WebKitScriptMessageReply* reply, gpointer self) {
  auto* window = static_cast<GtkPageWindow*>(self);
  std::string message;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    message = text != nullptr ? text : "";
    g_free(text);
  }
  // The reply and the script context stay alive until the answer comes, from whatever thread.
  webkit_script_message_reply_ref(reply);
  JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  auto answered = std::make_shared<bool>(false);
  window->shell_.handle_page_message(*window, message, [reply, context, answered](std::string answer) {
    if (*answered) return;
    *answered = true;
    JSCValue* text = jsc_value_new_string(context, answer.c_str());
    webkit_script_message_reply_return_value(reply, text);
    g_object_unref(text);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  });
  return TRUE;
}

}  // namespace kelvado
