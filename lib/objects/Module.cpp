/*
 * Drives one module over its owned Link. Every connect path brings the link up and then, in
 * networking mode, asks the module for its bus address; that address replaces moduleAddress and
 * addresses every later packet. Queries are byte arrays that start with cmdQUERY and a sub-code.
 * _query sends them and takes the reply that starts with cmdQUERY, and the callers check that the
 * reply has the expected length and echoes the request before reading the answer. _queryByte
 * serves the one-byte answers, getBuild reads a 32-bit one and debug checks an echo. Connecting
 * through a router turns networking mode off until setNetworkingMode turns it on again.
 */
#include "Module.h"

#include "qDebugging.h"
#include "qModuleContract.h"
#include "qPacket.h"
#include "qTime.h"
#include "qByteOrder.h"

namespace Tolveric::Lumenvane {

namespace {

// The name handed to every Link a Module creates.
constexpr const char* MODULE_LINK_NAME = "Link";

// Asking a freshly connected module for its own address.
constexpr int AUTO_NETWORK_TRIES = 4;
// The pause comes only between tries, so a module that stays not ready costs at most three pauses,
// 15 ms in all, before qErrNotReady is returned.
constexpr uint64_t AUTO_NETWORK_RETRY_PAUSE_MS = 5;

// Data byte 1 of a query (command 0x49) names it.
constexpr uint8_t QUERY_BUILD = 0xFF;
constexpr uint8_t QUERY_UEI_PRESENT = 1;
constexpr uint8_t QUERY_CLASS_QUANTITY = 4;
constexpr uint8_t QUERY_SUBCLASS_QUANTITY = 5;
constexpr uint8_t QUERY_ENTITY_GROUP = 6;

// Reply lengths: the request's bytes echoed, then the answer.
constexpr uint8_t BUILD_REPLY_LENGTH = 6;            // 49 FF, build (32-bit big-endian)
constexpr uint8_t UEI_PRESENT_REPLY_LENGTH = 6;      // 49 01 command option index, code
constexpr uint8_t CLASS_QUANTITY_REPLY_LENGTH = 4;   // 49 04 command, count
constexpr uint8_t SUBCLASS_QUANTITY_REPLY_LENGTH = 5;  // 49 05 command option, count
constexpr uint8_t ENTITY_GROUP_REPLY_LENGTH = 5;     // 49 06 command index, group

// hasUEI asks about one direction.
constexpr uint8_t UEI_FLAG_GET = 0x40;
constexpr uint8_t UEI_FLAG_SET = 0x80;

// The link status reported without a link.
constexpr int STATUS_NO_LINK = 8;

// True when the reply has the expected length and begins with the echoed request.
bool echoes(const uint8_t* reply, uint8_t replyLength, uint8_t expectedLength, const uint8_t* request,
            uint8_t echoed) {
    // Length is compared first, so the byte loop never reads past what arrived. echoed may be
    // shorter than the request, as for hasUEI, whose last request byte is answered rather than
    // echoed.
    if (replyLength != expectedLength) return false;
    for (uint8_t i = 0; i < echoed; ++i) {
        if (reply[i] != request[i]) return false;
    }
    return true;
}

}  // namespace

// Delegates with networking mode on, so each successful connect asks the module for its address.
Module::Module(uint8_t address, uint8_t model_) : Module(address, true, model_) {}

// The address given here is used for every packet until _autoNetwork or setModuleAddress replaces
// it.
Module::Module(uint8_t address, bool networkingMode_, uint8_t model_)
    : link(std::make_unique<Link>(MODULE_LINK_NAME)),
      moduleAddress(address),
      networkingMode(networkingMode_),
      model(model_) {}

Module::~Module() = default;

// --- Connecting.

qErr Module::connect(linkType type, uint32_t serialNumber) {
    // Serial 0 is refused here, so the first-of-model search that serial 0 asks for is reached
    // only by calling discoverAndConnect directly.
    if (serialNumber == 0) return qErrParam;
    return discoverAndConnect(type, serialNumber);
}

qErr Module::discoverAndConnect(linkType type, uint32_t serialNumber) {
    if (!link) return qErrInitialization;
    qErr result = link->discoverAndConnect(type, serialNumber, model);
    // When the link connected but _autoNetwork fails, the address query's error is returned even
    // though isConnected then reports true.
    return result == qErrNone ? _autoNetwork() : result;
}

qErr Module::connectFromSpec(linkSpec spec) {
    if (!link) return qErrInitialization;
    // An existing connection is refused here, whereas connectThroughLinkModule accepts one as
    // success.
    if (link->isConnected()) return qErrBusy;
    qErr result = link->setLinkSpecifier(spec);
    if (result != qErrNone) return result;
    result = link->connect();
    return result == qErrNone ? _autoNetwork() : result;
}

qErr Module::connectThroughLinkModule(Module* router) {
    if (!link) return qErrInitialization;
    if (link->isConnected()) return qErrNone;
    if (router == nullptr || !router->link) return qErrInitialization;

    linkSpec spec{};
    // The router's specifier is the starting point, so the new link reaches the module over the
    // same transport as the router.
    if (router->link->getLinkSpecifier(&spec) != qErrNone) return qErrInitialization;
    qEtherConfig config;
    router->link->getConfig(&config);
    qErr result = link->setConfig(config);
    if (result != qErrNone) return result;
    // A router reached through a sharing server is reached the same way by what sits behind it.
    if (config.enabled) {
        // The router's link type is replaced by linkTypeQEther, with host and port taken from the
        // router's configuration.
        spec.type = linkTypeQEther;
        spec.transport.ip.address = config.networkInterface;
        spec.transport.ip.port = config.port;
    }
    result = link->setLinkSpecifier(spec);
    if (result != qErrNone) return result;
    result = link->connectThroughLinkModule(*router->link);
    // The router's bus scan gave the address; asking over the shared link would get the router's.
    if (result == qErrNone) networkingMode = false;
    return result;
}

qErr Module::reconnect() {
    if (!link) return qErrInitialization;
    qErr result = link->connect();
    return result == qErrNone ? _autoNetwork() : result;
}

qErr Module::disconnect() {
    if (!link) return qErrInitialization;
    return link->disconnect();
}

bool Module::isConnected() const { return link && link->isConnected(); }

int Module::getStatus() const { return link ? link->getStatus() : STATUS_NO_LINK; }

// Only qErrNotReady is retried; success or any other error ends the loop at once. An answer of 0,
// or the address already held, leaves moduleAddress unchanged. For example, learned 0x04 with
// moduleAddress 0x02 switches all later packets to 0x04.
qErr Module::_autoNetwork() {
    if (!networkingMode || !link) return qErrNone;
    uint8_t learned = 0;
    qErr result = qErrNotReady;
    for (int attempt = 0; attempt < AUTO_NETWORK_TRIES && result == qErrNotReady; ++attempt) {
        if (attempt > 0) qTime_MSSleep(AUTO_NETWORK_RETRY_PAUSE_MS);
        result = link->getModuleAddress(&learned);
    }
    if (result == qErrNotReady) qDebugging_Trace(qDEBUG_MODULE, "BOO! Failed to autoNetwork");
    if (result == qErrNone && learned != 0 && learned != moduleAddress) moduleAddress = learned;
    return result;
}

// --- Accessors and pass-through.

uint8_t Module::getModuleAddress() const { return moduleAddress; }

void Module::setModuleAddress(uint8_t address) { moduleAddress = address; }

void Module::setNetworkingMode(bool on) { networkingMode = on; }

Link* Module::getLink() const { return link.get(); }

qErr Module::getLinkSpecifier(linkSpec* out) const {
    if (!link) return qErrNotReady;
    return link->getLinkSpecifier(out);
}

qErr Module::getConfig(qEtherConfig* out) const {
    if (!link) return qErrNotReady;
    if (out == nullptr) return qErrParam;
    return link->getConfig(out);
}

qErr Module::setConfig(qEtherConfig config) {
    if (!link) return qErrNotReady;
    return link->setConfig(config);
}

qErr Module::enablePacketLog(const char* path) {
    if (!link) return qErrConfiguration;
    return link->enablePacketLog(path);
}

qErr Module::disablePacketLog() {
    if (!link) return qErrConfiguration;
    return link->disablePacketLog();
}

// --- Queries.

qErr Module::_query(const uint8_t* request, uint8_t requestLength, uint8_t* reply, uint8_t* replyLength) {
    // isConnected also covers a null link, so link can be dereferenced below.
    if (!isConnected()) return qErrConnection;
    // The command byte goes separately; the rest of the request follows it.
    qErr result = link->sendPacket(moduleAddress, request[0], static_cast<uint8_t>(requestLength - 1), request + 1);
    if (result != qErrNone) return result;
    const uint8_t match[] = {cmdQUERY};
    *replyLength = sizeof match;
    // Only a reply from moduleAddress whose first byte is the query command is taken. *replyLength
    // goes in holding the match pattern's length, and the callers read the reply's length from it
    // afterwards.
    return link->receivePacket(moduleAddress, match, replyLength, reply);
}

qErr Module::getBuild(uint32_t* build) {
    if (build == nullptr) return qErrParam;
    if (!link) return qErrInitialization;
    const uint8_t request[] = {cmdQUERY, QUERY_BUILD};
    uint8_t reply[qPACKET_MAX_DATA];
    uint8_t length = 0;
    qErr result = _query(request, sizeof request, reply, &length);
    if (result != qErrNone) return result;
    // This is checked apart from echoes so that a reply of the wrong length reports qErrSize,
    // while a mismatched echo reports qErrUnknown.
    if (length != BUILD_REPLY_LENGTH) return qErrSize;
    if (!echoes(reply, length, BUILD_REPLY_LENGTH, request, sizeof request)) return qErrUnknown;
    // Reads the four bytes after the two echoed ones as a big-endian number: the reply 49 FF 00 00
    // 01 2C gives 300.
    qByteOrder_GetBig32(reply, length, sizeof request, build);
    return qErrNone;
}

qErr Module::_queryByte(const uint8_t* request, uint8_t requestLength, uint8_t echoed, uint8_t replyLength,
                        uint8_t* answer) {
    uint8_t reply[qPACKET_MAX_DATA];
    uint8_t length = 0;
    qErr result = _query(request, requestLength, reply, &length);
    if (result != qErrNone) return result;
    if (!echoes(reply, length, replyLength, request, echoed)) return qErrUnknown;
    *answer = reply[replyLength - 1];
    return qErrNone;
}

qErr Module::hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags) {
    if (flags != UEI_FLAG_GET && flags != UEI_FLAG_SET) return qErrParam;
    const uint8_t request[] = {cmdQUERY, QUERY_UEI_PRESENT, command, option, index, flags};
    // The flags byte is answered with the module's code.
    uint8_t code = 0;
    // Five bytes are echoed, not six, because the module answers in place of the flags byte, at
    // index 5.
    qErr result = _queryByte(request, sizeof request, sizeof request - 1, UEI_PRESENT_REPLY_LENGTH, &code);
    // The module's code is passed out as a qErr, so any nonzero code is reported as that error.
    return result != qErrNone ? result : static_cast<qErr>(code);
}

qErr Module::classQuantity(uint8_t command, uint8_t* count) {
    if (count == nullptr) return qErrParam;
    *count = 0;
    const uint8_t request[] = {cmdQUERY, QUERY_CLASS_QUANTITY, command};
    return _queryByte(request, sizeof request, sizeof request, CLASS_QUANTITY_REPLY_LENGTH, count);
}

qErr Module::subClassQuantity(uint8_t command, uint8_t option, uint8_t* count) {
    if (count == nullptr) return qErrParam;
    *count = 0;
    const uint8_t request[] = {cmdQUERY, QUERY_SUBCLASS_QUANTITY, command, option};
    return _queryByte(request, sizeof request, sizeof request, SUBCLASS_QUANTITY_REPLY_LENGTH, count);
}

qErr Module::entityGroup(uint8_t command, uint8_t index, uint8_t* group) {
    if (group == nullptr) return qErrParam;
    *group = 0;
    const uint8_t request[] = {cmdQUERY, QUERY_ENTITY_GROUP, command, index};
    return _queryByte(request, sizeof request, sizeof request, ENTITY_GROUP_REPLY_LENGTH, group);
}

qErr Module::debug(const uint8_t* data, uint8_t length) {
    if (!isConnected()) return qErrConnection;
    // A null buffer is accepted only with length 0, which sends an empty echo.
    if (data == nullptr && length > 0) return qErrParam;
    qErr result = link->sendPacket(moduleAddress, cmdECHO, length, data);
    if (result != qErrNone) return result;
    const uint8_t match[] = {cmdECHO};
    uint8_t reply[qPACKET_MAX_DATA];
    uint8_t replyLength = sizeof match;
    result = link->receivePacket(moduleAddress, match, &replyLength, reply);
    if (result != qErrNone) return result;
    // The reply carries the command byte first: sending 3 bytes expects 4 back, with reply[1..3]
    // equal to data[0..2].
    if (replyLength != length + 1) return qErrIO;
    for (uint8_t i = 0; i < length; ++i) {
        if (reply[i + 1] != data[i]) return qErrIO;
    }
    return qErrNone;
}

}  // namespace Tolveric::Lumenvane
