// Stands in for the HTTP transfer in the server-answer fuzzer: every request is answered with
// the body the fuzzer chose, status 200, without any network.
#include "HTTPRequest.h"
#include "HTTPRequestStub.h"

namespace fuzz_support {
std::string scripted_body;
}

std::string HTTPRequest::BuildURL(const std::string& url, const std::map<std::string, std::string>&) { return url; }

HTTPResponse HTTPRequest::GET(const std::string& url, const std::map<std::string, std::string>& parameters) {
    HTTPResponse response(BuildURL(url, parameters));
    response.process(fuzz_support::scripted_body.data(), fuzz_support::scripted_body.size());
    response.set_status(200);
    return response;
}
