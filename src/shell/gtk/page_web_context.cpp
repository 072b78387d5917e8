#include "shell/gtk/page_web_context.h"

#include <string>

#include <libsoup/soup.h>

#include "common/timings.h"
#include "shell/assets/asset_table.h"
#include "shell/assets/content_security_policy.h"

namespace kelvado {

std::string page_address(std::string_view path) {
  std::string address(kPageOrigin);
  if (!path.starts_with('/')) address += '/';
  address += path;
  return address;
}

std::string origin_of(std::string_view address) {
  std::string text(address);
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return {};
  std::string origin;
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  if (scheme != nullptr && host != nullptr && *host != '\0') {
    origin = std::string(scheme) + "://" + host;
    // Appended in two steps: GCC 12 takes ":" + a temporary string for an overlapping copy
    // (-Wrestrict) where there is none.
    if (int port = g_uri_get_port(uri); port > 0) {
      origin += ':';
      origin += std::to_string(port);
    }
  } else if (scheme != nullptr) {
    origin = std::string(scheme) + ":";
  }
  g_uri_unref(uri);
  return origin;
}

bool is_program_address(std::string_view address) { return origin_of(address) == kPageOrigin; }

PageWebContext::PageWebContext(const AssetTable* assets, bool content_security_policy)
    : assets_(assets), content_security_policy_(content_security_policy) {
  // The pages keep nothing between runs, so no web data goes to disk.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  // The web process measures its own memory, reading all of /proc/self/smaps, every 30 s by
  // default, to give memory back before it runs short: for three small pages that reading was
  // most of what the web process did while the popup was hidden. Once every 5 minutes still
  // finds a page that grows without end long before it matters.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(pressure, std::chrono::duration<double>(timings::kPageMemoryPoll).count());
  context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                             "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(data);
  // Three small local pages: no page cache, small memory caches.
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  const std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), &PageWebContext::serve, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // Secure, so the pages count as a secure context; CORS-enabled, so module scripts (fetched
  // in CORS mode) load from it.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

PageWebContext::~PageWebContext() {
  if (context_ != nullptr) g_object_unref(context_);
}

WebKitWebView* PageWebContext::create_view(WebKitUserContentManager* content, bool javascript_enabled,
                                           WebKitWebView* related) {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, javascript_enabled);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);
  // Three small pages draw fine without the GPU; compositing on it costs the web process about
  // 50 MiB (see bench/desktop_bench.cpp).
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GObject* view = nullptr;
  if (related != nullptr) {
    view = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                 content, "settings", settings, nullptr));
  } else {
    view = G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                 content, "settings", settings, nullptr));
  }
  g_object_unref(settings);
  return WEBKIT_WEB_VIEW(view);
}

void PageWebContext::serve(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<PageWebContext*>(self)->answer(request);
}

void PageWebContext::answer(WebKitURISchemeRequest* request) const {
  const char* address = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<Asset> asset;
  if (assets_ != nullptr && address != nullptr && is_program_address(address)) {
    asset = assets_->lookup(path != nullptr && *path != '\0' ? path : "/");
  }
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found: %s",
                                address != nullptr ? address : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const gsize length = asset->bytes.size();
  GBytes* bytes = g_bytes_new(asset->bytes.data(), length);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->mime_type.c_str());
  if (content_security_policy_) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                std::string(content_security_policy()).c_str());
  }
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace kelvado
