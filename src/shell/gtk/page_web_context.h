// The one web context of the three page views: the program's origin as a custom URI scheme
// served from the embedded asset table, the content-security policy on every response, and
// the settings every page view is made with.
#pragma once

#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "shell/page_permissions.h"

namespace kelvado {

class AssetTable;

// The address of an application path ("/popup.html") under the program's origin (kPageOrigin).
std::string page_address(std::string_view path);

// The origin ("scheme://host[:port]") of an address, or the empty text when it has none.
std::string origin_of(std::string_view address);

// Whether `address` lies within the program's origin.
bool is_program_address(std::string_view address);

class PageWebContext {
 public:
  // Creates the context and registers the scheme; `assets` must outlive it. Responses carry
  // the content-security policy unless `content_security_policy` is false. Main thread.
  PageWebContext(const AssetTable* assets, bool content_security_policy = true);
  ~PageWebContext();
  PageWebContext(const PageWebContext&) = delete;
  PageWebContext& operator=(const PageWebContext&) = delete;

  WebKitWebContext* context() const { return context_; }

  // A new page view with its own content manager (which the caller fills), sharing the web
  // process of `related` when given. The view is floating (a GtkWidget). Main thread.
  WebKitWebView* create_view(WebKitUserContentManager* content, bool javascript_enabled,
                             WebKitWebView* related);

 private:
  static void serve(WebKitURISchemeRequest* request, gpointer self);
  void answer(WebKitURISchemeRequest* request) const;

  const AssetTable* assets_;
  const bool content_security_policy_;
  WebKitWebContext* context_ = nullptr;
};

}  // namespace kelvado
