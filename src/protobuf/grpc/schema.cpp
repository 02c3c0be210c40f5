/*
 * Checks once per process that the compiled record and enum types agree with the embedded schema
 * descriptor, and keeps the outcome in a registry that the lookups search. RegisterSchema must
 * have returned before the lookups are used: they take no lock, and they find nothing until it has
 * succeeded. A failed check leaves the registry empty and its error is returned on every later
 * call. Reflection is enabled only after the check passes, since it serves the schema from the
 * same descriptor pool.
 */
#include "protobuf/grpc/schema.h"

#include <mutex>
#include <tuple>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>

#include "protobuf/descriptor.h"
#include "protobuf/torvan_go.h"

namespace torvan::protobuf::grpc {

namespace {

namespace gp = ::google::protobuf;

// The 39 records in the order of the schema file.
using AllRecords = std::tuple<
    PingResult, Empty, Result, Event, EventReceive, Subscribe, Request, Response, QueueMessage,
    QueueMessagesBatchRequest, QueueMessagesBatchResponse, QueueMessageAttributes,
    QueueMessagePolicy, SendQueueMessageResult, ReceiveQueueMessagesRequest,
    ReceiveQueueMessagesResponse, AckAllQueueMessagesRequest, AckAllQueueMessagesResponse,
    StreamQueueMessagesRequest, StreamQueueMessagesResponse, QueuesUpstreamRequest,
    QueuesUpstreamResponse, QueuesDownstreamRequest, QueuesDownstreamResponse, QueueInfo,
    QueuesInfo, QueuesInfoRequest, QueuesInfoResponse, TopicsUpstreamRequest,
    TopicsUpstreamResponse, SendPartitionResults, SendTopicResults, TopicRecordHeader,
    TopicRecord, TopicPartition, TopicsSubscriptionRequest, TopicsSubscriptionEvent,
    TopicsDownstreamRequest, TopicsDownstreamResponse>;

// True when each record's kIndex equals its place in the tuple: PingResult must have 0, Empty 1
// and so on. A record moved or inserted out of order then stops the build.
template <size_t... I>
constexpr bool InSchemaOrder(std::index_sequence<I...>) {
  return ((std::tuple_element_t<I, AllRecords>::kIndex == static_cast<int>(I)) && ...);
}
static_assert(std::tuple_size_v<AllRecords> == 39);
static_assert(InSchemaOrder(std::make_index_sequence<39>{}));

// These are the same kMessageOps objects that Message handles point to, so comparing addresses
// identifies a record type.
template <size_t... I>
std::vector<const MessageOps*> RecordOps(std::index_sequence<I...>) {
  return {&kMessageOps<std::tuple_element_t<I, AllRecords>>...};
}

// The Find functions return pointers into these vectors, so the vectors must not change once
// registration is over.
struct Registry {
  std::vector<RegisteredType> types;
  std::vector<RegisteredEnum> enums;
  base::Error err;
};

// Built on first use, which keeps it independent of the order in which other files' globals are
// initialized.
Registry& TheRegistry() {
  static Registry r;
  return r;
}

const gp::FileDescriptor* LoadFile() {
  const gp::DescriptorPool* pool = gp::DescriptorPool::generated_pool();
  // The protoc-generated classes of the same schema, when a program links
  // them, have registered the file already.
  if (const auto* f = pool->FindFileByName(std::string(kTorvanGoFileName))) return f;
  auto data = TorvanGoDescriptor();
  // Parsed and checked for its name first, because the pool treats bytes it cannot add as fatal;
  // this way the caller gets a null pointer and can report an error. The pool does not copy the
  // bytes, so they must stay valid for the life of the process.
  gp::FileDescriptorProto probe;
  if (!probe.ParseFromArray(data.data(), static_cast<int>(data.size())) ||
      probe.name() != kTorvanGoFileName)
    return nullptr;
  gp::DescriptorPool::InternalAddGeneratedFile(data.data(), static_cast<int>(data.size()));
  return pool->FindFileByName(std::string(kTorvanGoFileName));
}

base::Error Build(Registry& r) {
  const gp::FileDescriptor* file = LoadFile();
  if (!file) return base::Error::New("schema: the descriptor of torvan_go.proto does not load");

  // Enums, in registration order, checked against the descriptor.
  for (const EnumInfo* e : AllEnums()) {
    const gp::EnumDescriptor* d = nullptr;
    // One index names a top-level enum, two name an enum inside a message: {5, 0} would be the
    // first enum of the sixth message, Subscribe. A path of another length, or one past the end,
    // leaves d null and fails below.
    if (e->path.size() == 1 && e->path[0] < file->enum_type_count()) {
      d = file->enum_type(e->path[0]);
    } else if (e->path.size() == 2 && e->path[0] < file->message_type_count()) {
      const auto* m = file->message_type(e->path[0]);
      if (e->path[1] < m->enum_type_count()) d = m->enum_type(e->path[1]);
    }
    if (!d || static_cast<size_t>(d->value_count()) != e->names.size())
      return base::Errorf("schema: enum {} does not match the descriptor", e->full_name);
    RegisteredEnum re{std::string(e->full_name), {}};
    // Names are matched by position, so values must be numbered from 0 without gaps. With three
    // names, the numbers 0, 1 and 2 must all exist; a descriptor using 0, 1 and 5 fails at 2.
    for (size_t v = 0; v < e->names.size(); ++v) {
      const auto* vd = d->FindValueByNumber(static_cast<int>(v));
      if (!vd || vd->name() != e->names[v])
        return base::Errorf("schema: value {} of enum {} does not match the descriptor", v,
                            e->full_name);
      if (!re.values.emplace(std::string(e->names[v]), static_cast<int32_t>(v)).second)
        return base::Errorf("schema: enum {} names a value twice", e->full_name);
    }
    for (const auto& other : r.enums)
      if (other.full_name == re.full_name)
        return base::Errorf("schema: enum {} registered twice", re.full_name);
    r.enums.push_back(std::move(re));
  }

  // Messages, each followed by its map-entry types.
  auto ops = RecordOps(std::make_index_sequence<39>{});
  // Must come before the loop, which uses the descriptor's index i to pick from ops.
  if (file->message_type_count() != static_cast<int>(ops.size()))
    return base::Error::New("schema: the descriptor does not hold the 39 records");
  for (int i = 0; i < file->message_type_count(); ++i) {
    const gp::Descriptor* d = file->message_type(i);
    if (d->full_name() != ops[i]->full_name)
      return base::Errorf("schema: record {} is {} in the descriptor", ops[i]->full_name,
                          d->full_name());
    r.types.push_back({d->full_name(), ops[i], i});
    for (int n = 0; n < d->nested_type_count(); ++n) {
      const gp::Descriptor* nd = d->nested_type(n);
      // Map entries have no record type of their own, so they carry null operations and index -1;
      // users of a found type must allow for that. Other nested types are left out.
      if (nd->options().map_entry()) r.types.push_back({nd->full_name(), nullptr, -1});
    }
  }
  if (file->service_count() != 1 || file->service(0)->full_name() != "torvan.torvan" ||
      file->service(0)->method_count() != 15)
    return base::Error::New("schema: the descriptor does not describe the service torvan.torvan");
  return {};
}

}  // namespace

// Concurrent first callers wait until the one running Build is done, so all see the same result. A
// failure is not retried.
base::Error RegisterSchema() {
  static std::once_flag once;
  std::call_once(once, [] {
    Registry& r = TheRegistry();
    r.err = Build(r);
    // Build may have stopped halfway; clearing keeps a partial schema from being looked up.
    if (r.err) {
      r.types.clear();
      r.enums.clear();
    }
  });
  return TheRegistry().err;
}

std::span<const RegisteredType> RegisteredTypes() { return TheRegistry().types; }
std::span<const RegisteredEnum> RegisteredEnums() { return TheRegistry().enums; }

// Searches in order and returns null for an unknown name. The pointer stays valid because
// registration runs only once.
const RegisteredType* FindMessageType(std::string_view full_name) {
  for (const auto& t : TheRegistry().types)
    if (t.full_name == full_name) return &t;
  return nullptr;
}

const RegisteredEnum* FindEnum(std::string_view full_name) {
  for (const auto& e : TheRegistry().enums)
    if (e.full_name == full_name) return &e;
  return nullptr;
}

// Call it before creating the ServerBuilder, which picks up plugins when it is constructed. If the
// schema check fails, the plugin is not installed.
base::Error EnableServerReflection() {
  if (auto err = RegisterSchema()) return err;
  static std::once_flag once;
  std::call_once(once, [] { ::grpc::reflection::InitProtoReflectionServerBuilderPlugin(); });
  return {};
}

}  // namespace torvan::protobuf::grpc
