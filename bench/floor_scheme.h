// The floors' app:// scheme: the embedded table served the way the app serves
// it (same fallbacks, headers and CSP), minus the app's checks and logging.
// Shared so both floors measure against the same page.
#pragma once

#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/assets.h"

// Declared at global scope, outside floor_scheme, so the definition linked into the floor must
// match this exact name and signature; every request resolves against the table it returns.
const wendrel::shell::AssetTable& wendrel_frontend_assets();

namespace floor_scheme {

// Built once on first call from the same table the requests are served from, then reused for every
// HTML response.
inline std::string& csp() {
    static std::string text = wendrel::shell::content_security_policy(wendrel_frontend_assets());
    return text;
}

// Every failure is reported as G_IO_ERROR_NOT_FOUND with the same text, whether the path was
// unknown or the entry would not decompress.
inline void fail(WebKitURISchemeRequest* request) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

inline void on_request(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    // A null path is passed on as an empty string, so resolve_asset always receives text.
    const auto* file = wendrel::shell::resolve_asset(wendrel_frontend_assets(), path ? path : "");
    if (!file) return fail(request);
    auto bytes = wendrel::shell::decompress(*file);
    if (!bytes) return fail(request);

    // Read before the move below, since a moved-from string's size is not specified.
    auto size = static_cast<gint64>(bytes->size());
    // The heap copy keeps the bytes alive past this call; the GBytes free function deletes it once
    // the last reference to the GBytes is dropped.
    auto* owned = new std::string(std::move(*bytes));
    GBytes* gbytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                                [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
    // The memory stream holds its own reference to the bytes, so dropping ours here leaves them
    // alive for as long as the stream needs them.
    g_bytes_unref(gbytes);

    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    // Copied so c_str() can hand a NUL-terminated text to the C calls, and so starts_with can test
    // the type.
    std::string mime(file->mime);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // Only HTML carries the policy. For example, "text/html; charset=utf-8" matches and gets it,
    // while "text/css" gets only the two headers above.
    if (mime.starts_with("text/html")) soup_message_headers_append(headers, "Content-Security-Policy", csp().c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

// Serves the embedded table under app:// in `context`.
inline void serve(WebKitWebContext* context) {
    // Builds the policy here, before the scheme is registered, so no request pays for building it.
    csp();
    webkit_web_context_register_uri_scheme(context, "app", on_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
}

}  // namespace floor_scheme
