/*
 * Runs one HTTP request for the program itself over the proxy's own connection machinery, with no
 * client behind it. fetch_request builds the request head from the URL, optional header lines and
 * an optional form. http_fetch sets up an internal connection, sends the head and any form body,
 * reads and parses the response head, then reads the whole body within a limit. On success the
 * head and body move into a new HTTPRESPONSE that the caller frees with httpresponse_free, and a
 * reusable server connection goes to the server pool; every failure ends in one shared cleanup and
 * returns null.
 */
#include "fetch.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "connection.h"
#include "filebuf.h"
#include "global.h"
#include "log.h"
#include "mem.h"
#include "network.h"
#include "proto_http.h"
#include "protocol.h"
#include "serverpool.h"
#include "socket.h"

#define FETCH_USER_AGENT "Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; Win 9x 4.90)"
#define FETCH_TIMEOUT 60

// Null in gives null out, so optional URL parts such as user and password stay null in the head;
// an allocation failure ends the program instead of returning null.
static char *dup_or_die(const char *text) {
    if (!text) return nullptr;
    char *copy = xstrdup(text);
    if (!copy) fatal_alloc("src/fetch", __LINE__, "http_fetch", strlen(text) + 1);
    return copy;
}

// The GET (or the POST of a form) that stands for the program itself.
static HEADER *fetch_request(URL *url, const std::vector<HTTP_HEADER> *headers, const std::string *form) {
    HEADER *request = header_new();
    request->type = HEADER_ABSOLUTE;
    request->version = 2;
    request->method = dup_or_die(form ? "POST" : "GET");
    // Missing or empty URL parts fall back: protocol "http", file "/", and the protocol's port
    // when the URL gives none (0 or below).
    request->protocol = dup_or_die(url->protocol && *url->protocol ? url->protocol : "http");
    // Lowercasing lets the later exact "https" comparison match any case of the URL's scheme.
    string_tolower(request->protocol);
    request->host = dup_or_die(url->host);
    string_tolower(request->host);
    request->file = dup_or_die(url->file && *url->file ? url->file : "/");
    request->port = url->port > 0 ? url->port : protocol_port(request->protocol);
    request->user = dup_or_die(url->user);
    request->password = dup_or_die(url->password);
    header_complete(request);

    // The lines go through the parser so that known headers land in their
    // fields and are written once.
    std::string text = "GET / HTTP/1.1\r\n";
    // A null list gets one User-Agent line; a given list, even an empty one, is sent as is with no
    // User-Agent added.
    if (headers) {
        for (const HTTP_HEADER &line : *headers) text += line.name + ": " + line.value + "\r\n";
    } else {
        text += "User-Agent: " FETCH_USER_AGENT "\r\n";
    }
    // Content-Length is the form's byte count, e.g. 7 for "a=1&b=2".
    if (form)
        text += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(form->size()) +
                "\r\n";
    text += "\r\n";
    http_header_list_parse(request, text.c_str());
    return request;
}

HTTPRESPONSE *http_fetch(URL *url, const std::vector<HTTP_HEADER> *headers, long long limit, const std::string *form) {
    // A URL without a host is refused before anything is allocated.
    if (!url || !url->host || !*url->host) return nullptr;
    CONNECTION_T *connection = connection_new();
    connection->flags = CONN_INTERNAL | CONN_CLIENT_DROPPED;
    connection->ip = dup_or_die("127.0.0.1");
    connection->interface_ip = dup_or_die("127.0.0.1");
    connection->forward_type = FORWARD_DIRECT;
    connection->request = fetch_request(url, headers, form);
    HEADER *request = connection->request;
    // An https URL is fetched over TLS, never in clear text to port 443.
    if (strcmp(request->protocol, "https") == 0) connection->flags |= CONN_HTTPS | CONN_TLS_ACTIVE;

    HTTPRESPONSE *result = nullptr;
    Filebuf *body = nullptr;
    int complete = HTTP_BODY_SHORT;
    char *text = nullptr;

    // From here every failure jumps to done with result still null, so cleanup runs once on each
    // path.
    if (protocol_start(connection) < 0) goto done;
    // With a user or password in the URL, authenicate_basic_response sends the head instead of
    // header_send.
    if (request->user || request->password) authenicate_basic_response(connection);
    else header_send(request, connection, 1, HEADER_KIND_SERVER);
    if (form) {
        // Kept on the connection, so that a resend after a dead pooled
        // connection sends it again.
        connection->request_body = new Filebuf();
        connection->request_body->Add(form->data(), (long long)form->size());
        if (net_filebuf_send(connection->request_body, connection, 1) < 0) goto done;
    }

    text = header_get_reconnect(connection, FETCH_TIMEOUT);
    if (!text) goto done;
    connection->response = http_header_parse_response(text);
    // The head text is freed right after parsing; the parsed head belongs to the connection until
    // it is moved to the result.
    free(text);
    if (!connection->response) goto done;

    body = http_transfer_filebuf(connection, HTTP_SIDE_SERVER, limit, &complete);
    // A cut or oversized body is never handed on as if it were whole.
    if (!body || complete != HTTP_BODY_COMPLETE) goto done;
    // This runs before the pool test, which reads keepalive_server; a server handed to the pool is
    // detached so done does not delete it.
    keepalive_check_server(connection);
    if (complete == HTTP_BODY_COMPLETE && !(connection->flags & CONN_FAILED) && connection->keepalive_server == 1 &&
        !loading && global && global->serverpool && connection->server) {
        global->serverpool->Add(connection->server, request->protocol, request->host, request->port, nullptr, nullptr,
                                FORWARD_DIRECT, nullptr);
        connection->server = nullptr;
    }
    // Head and body move into the result and their pointers are cleared, so the cleanup below
    // frees neither.
    result = (HTTPRESPONSE *)xmalloc(sizeof(HTTPRESPONSE));
    if (!result) fatal_alloc("src/fetch", __LINE__, "http_fetch", sizeof(HTTPRESPONSE));
    result->header = connection->response;
    result->body = body;
    connection->response = nullptr;
    body = nullptr;

done:
    delete body;
    delete connection->request_body;
    connection->request_body = nullptr;
    delete connection->server;
    connection->server = nullptr;
    http_header_free(connection->response);
    connection->response = nullptr;
    http_header_free(connection->request);
    connection->request = nullptr;
    connection_free(connection);
    return result;
}

void httpresponse_free(HTTPRESPONSE *response) {
    if (!response) return;
    http_header_free(response->header);
    delete response->body;
    free(response);
}

// When the fetch fails, 0 is returned and *body is left untouched; otherwise *body is cleared and
// then filled, empty when the reply has no body, and the status is 0 if there is no head.
int config_fetch(URL *url, std::string *body) {
    HTTPRESPONSE *response = http_fetch(url, nullptr);
    if (!response) return 0;
    int status = response->header ? response->header->code : 0;
    if (body) {
        body->clear();
        if (response->body && response->body->size > 0)
            body->assign(response->body->data, (size_t)response->body->size);
    }
    httpresponse_free(response);
    return status;
}
