// Request objects: one per API request, with the pool that holds everything made for it, the
// decoded request and response records, the output text and the send function that answers it.
#include "codec.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// Requests held on this one were never sent; they go with it.
void dropHeldRequests(apireq* request)
{
    GPtrArray* held = request->pending_notifies;
    if (!held)
        return;
    // The list is detached before its elements go, so the request never points at an array being
    // torn down. Each apireq_free below comes back through this function for the held request's
    // own list, so requests held on held requests are freed too.
    request->pending_notifies = nullptr;
    // The elements are released here, whatever free function the array was made with.
    g_ptr_array_set_free_func(held, nullptr);
    for (guint i = 0; i < held->len; ++i)
        apireq_free(static_cast<apireq*>(g_ptr_array_index(held, i)));
    g_ptr_array_unref(held);
}

} // namespace

extern "C" {

apireq* apireq_new(void)
{
    // Zeroed memory leaves every pointer null and every flag clear, so a new request has no send
    // function and cannot answer until one is set. Running out of memory ends the process through
    // g_error, so callers get no null to check for.
    auto* request = static_cast<apireq*>(std::calloc(1, sizeof(apireq)));
    if (!request)
        g_error("apireq_new: out of memory");
    request->pool = nb_pool_new();
    return request;
}

void apireq_done(apireq* request)
{
    if (!request)
        return;
    // Held requests go first, while the list can still be read from the record. Freeing the pool
    // then ends everything allocated from it, and the clearing drops the pointers into it. The
    // record itself stays allocated; apireq_free releases that.
    dropHeldRequests(request);
    nb_pool_free(request->pool);
    std::memset(request, 0, sizeof *request);
}

void apireq_free(apireq* request)
{
    if (!request)
        return;
    apireq_done(request);
    std::free(request);
}

nb_pool* apireq_mem(apireq* request)
{
    g_return_val_if_fail(request, nullptr);
    return request->pool;
}

void apireq_set_user_data(apireq* request, void* user_data)
{
    g_return_if_fail(request);
    request->user_data = user_data;
}

void apireq_set_request_data(apireq* request, void* data)
{
    g_return_if_fail(request);
    request->request_data = data;
}

void apireq_set_request_info(apireq* request, const api_type_info* type)
{
    g_return_if_fail(request);
    request->request_info = type;
}

void apireq_set_path(apireq* request, const char* path)
{
    g_return_if_fail(request);
    // Only the pointer is kept, so the string must live as long as the request uses it.
    request->path = const_cast<char*>(path);
}

const char* apireq_get_path(const apireq* request)
{
    g_return_val_if_fail(request, nullptr);
    return request->path;
}

void apireq_set_sendfunction(apireq* request, apireq_send_fn fn, void* user_data, uint32_t flags)
{
    g_return_if_fail(request);
    request->send_fn = fn;
    request->send_user_data = user_data;
    // Flags accumulate over calls: setting 1 and later 2 leaves 3, and passing 0 clears nothing.
    request->flags |= flags;
}

void apireq_set_request_buf(apireq* request, const char* buffer, size_t length)
{
    g_return_if_fail(request);
    request->request_buf = buffer;
    // A null buffer forces the length to 0, so the pair never describes bytes that do not exist.
    request->request_len = buffer ? length : 0;
}

void* apireq_get_request_data(apireq* request)
{
    g_return_val_if_fail(request, nullptr);
    return request->request_data;
}

void* apireq_get_response_data(apireq* request)
{
    g_return_val_if_fail(request, nullptr);
    // The record is made on the first call, from the request's pool, and later calls return the
    // same one. Without response type information there is no size to allocate, and the result is
    // null.
    if (!request->response_data && request->response_info)
        request->response_data = nb_malloc0(request->pool, request->response_info->record_size);
    return request->response_data;
}

int apireq_send_response(apireq* request)
{
    g_return_val_if_fail(request, -1);
    if (!request->send_fn || !request->out_text)
        return -1;
    // With an end pointer the length is the distance between the two, so the text needs no
    // terminator; otherwise it must end in NUL.
    size_t length = request->out_end ? size_t(request->out_end - request->out_text) : std::strlen(request->out_text);
    // The send function takes an int, so a longer text is refused instead of having its length
    // cut. An end before the start wraps to a huge size_t and is refused here too.
    if (length > size_t(INT_MAX))
        return -1;
    return request->send_fn(request, request->send_user_data, request->out_text, int(length));
}

} // extern "C"
