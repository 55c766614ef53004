// api::testing::UnimplementedClient: an api::Client whose every operation fails with
// "<operation>: not implemented", for test doubles that override only what they use. Stateless;
// any thread. For tests only.
#pragma once

#ifndef DRAVIK_TESTING
#error "tests/mocks/api/api_testing.h is for tests only: link dravik_api_mocks"
#endif

#include <string_view>

#include "service/api/client.h"

namespace dravik::service::api::testing {

// Each stub passes __func__, which holds only the unqualified name of the enclosing function, so
// FindWarnQuery fails with text that begins "FindWarnQuery", with no class or namespace.
// Parameters are unnamed because no stub reads them. Out pointers are never written, so passing
// nullptr is fine, and Headers are left as they came in. A subclass overrides only the operations
// its test reaches, and any other call returns an error the test can assert on.
class UnimplementedClient : public Client {
 public:
  // The Error from NotImplemented converts into each stub's declared return type, here
  // Result<void>, so one helper serves every result shape below.
  Result<void> ChangeCommand(Headers&, std::string_view, const Data&, Value*) override {
    return NotImplemented(__func__);
  }
  // The Del… stubs differ only in what names the target: one id, two ids, a query Value, or an id
  // plus a flag. A subclass that marks its own method override gets a compile error unless it
  // matches the exact parameter list.
  Result<void> DelEventById(Headers&, std::string_view, Value*) override { return NotImplemented(__func__); }
  // DelExtAll takes a whole query Value and no id, unlike the single-target deletes around it.
  Result<void> DelExtAll(Headers&, const Value&, Value*) override { return NotImplemented(__func__); }
  // DelExtById and the other …Ext… operations carry an extra string_view before the id; the stub
  // reads neither.
  Result<void> DelExtById(Headers&, std::string_view, std::string_view, Value*) override {
    return NotImplemented(__func__);
  }
  Result<void> DelFlowById(Headers&, std::string_view, Value*) override { return NotImplemented(__func__); }
  Result<void> DelFlowTaskById(Headers&, std::string_view, Value*) override { return NotImplemented(__func__); }
  Result<void> DelGatewayById(Headers&, std::string_view, Value*) override { return NotImplemented(__func__); }
  Result<void> DelHandlerById(Headers&, std::string_view, Value*) override { return NotImplemented(__func__); }
  Result<void> DelLogById(Headers&, std::string_view, Value*) override { return NotImplemented(__func__); }
  Result<void> DelManyExt(Headers&, std::string_view, const Value&, Value*) override {
    return NotImplemented(__func__);
  }
  Result<void> DelModelById(Headers&, std::string_view, Value*) override { return NotImplemented(__func__); }
  Result<void> DelNodeById(Headers&, std::string_view, Value*) override { return NotImplemented(__func__); }
  Result<void> DelSettingById(Headers&, std::string_view, Value*) override { return NotImplemented(__func__); }
  Result<void> DelSystemVariableById(Headers&, std::string_view, Value*) override { return NotImplemented(__func__); }
  Result<void> DelTableById(Headers&, std::string_view, Value*) override { return NotImplemented(__func__); }
  Result<void> DelUserById(Headers&, std::string_view, Value*) override { return NotImplemented(__func__); }
  // The Warn operations carry an extra bool. The stubs ignore it, so both of its values fail
  // alike.
  Result<void> DelWarnById(Headers&, std::string_view, bool, Value*) override { return NotImplemented(__func__); }
  // Delete, Get, Patch, Post and Put address a URL instead of an id. Their …Resp forms return
  // ReplyResult, and the test shows that its reply stays empty when this error is returned.
  Result<void> Delete(const URL&, Headers&, Value*) override { return NotImplemented(__func__); }
  ReplyResult DeleteResp(const URL&, Headers&, Value*) override { return NotImplemented(__func__); }
  // DriverConfig is the only stub returning Result<std::string>, so a caller that expects a config
  // string receives the error instead.
  Result<std::string> DriverConfig(Headers&, std::string_view, std::string_view) override {
    return NotImplemented(__func__);
  }
  // The Find…ById stubs never write *out, so a test that reads its out Value after a lookup it did
  // not override sees whatever that Value held before.
  Result<void> FindDepartmentById(Headers&, std::string_view, Value*) override { return NotImplemented(__func__); }
  Result<void> FindEventById(Headers&, std::string_view, Value*) override { return NotImplemented(__func__); }
  // The Find…Query stubs take the query as a Value, which is never inspected here.
  Result<void> FindEventQuery(Headers&, const Value&, Value*) override { return NotImplemented(__func__); }
  Result<void> FindExtById(Headers&, std::string_view, std::string_view, Value*) override {
    return NotImplemented(__func__);
  }
  Result<void> FindExtQuery(Headers&, std::string_view, const Value&, Value*) override {
    return NotImplemented(__func__);
  }
  Result<void> FindFlowById(Headers&, std::string_view, Value*) override { return NotImplemented(__func__); }
  Result<void> FindFlowQuery(Headers&, const Value&, Value*) override { return NotImplemented(__func__); }
  // FindFlowTaskById returns StatusResult rather than Result<void>. The same Error converts into
  // it and is carried in its error member.
  StatusResult FindFlowTaskById(Headers&, std::string_view, Value*) override { return NotImplemented(__func__); }
  Result<void> FindFlowTaskQuery(Headers&, const Value&, Value*) override { return NotImplemented(__func__); }
  Result<void> FindGatewayById(Headers&, std::string_view, Value*) override { return NotImplemented(__func__); }
  Result<void> FindGatewayByType(Headers&, std::string_view, Value*) override { return NotImplemented(__func__); }
  Result<void> FindGatewayQuery(Headers&, const Value&, Value*) override { return NotImplemented(__func__); }
  Result<void> FindHandlerById(Headers&, std::string_view, Value*) override { return NotImplemented(__func__); }
  Result<void> FindHandlerQuery(Headers&, const Value&, Value*) override { return NotImplemented(__func__); }
  Result<void> FindLogById(Headers&, std::string_view, Value*) override { return NotImplemented(__func__); }
  Result<void> FindLogQuery(Headers&, const Value&, Value*) override { return NotImplemented(__func__); }
  Result<void> FindModelById(Headers&, std::string_view, Value*) override { return NotImplemented(__func__); }
  Result<void> FindModelQuery(Headers&, const Value&, Value*) override { return NotImplemented(__func__); }
  Result<void> FindNodeById(Headers&, std::string_view, Value*) override { return NotImplemented(__func__); }
  Result<void> FindNodeQuery(Headers&, const Value&, Value*) override { return NotImplemented(__func__); }
  // FindProjectQuery also takes a Duration and returns StatusResult. The test reaches its message
  // through error->Text(), not error().Text().
  StatusResult FindProjectQuery(Headers&, Duration, const Value&, Value*) override { return NotImplemented(__func__); }
  Result<void> FindSettingById(Headers&, std::string_view, Value*) override { return NotImplemented(__func__); }
  Result<void> FindSettingQuery(Headers&, const Value&, Value*) override { return NotImplemented(__func__); }
  Result<void> FindSystemVariableById(Headers&, std::string_view, Value*) override { return NotImplemented(__func__); }
  Result<void> FindSystemVariableQuery(Headers&, const Value&, Value*) override { return NotImplemented(__func__); }
  Result<void> FindTableById(Headers&, std::string_view, Value*) override { return NotImplemented(__func__); }
  Result<void> FindTableQuery(Headers&, const Value&, Value*) override { return NotImplemented(__func__); }
  Result<void> FindTagsById(Headers&, std::string_view, Value*) override { return NotImplemented(__func__); }
  // FindToken has no Headers parameter and returns Result<AuthToken>, so a failed call yields no
  // token.
  Result<AuthToken> FindToken(std::string_view) override { return NotImplemented(__func__); }
  Result<void> FindUserById(Headers&, std::string_view, Value*) override { return NotImplemented(__func__); }
  Result<void> FindUserQuery(Headers&, const Value&, Value*) override { return NotImplemented(__func__); }
  // FindWarnById and FindWarnQuery put the bool before the out Value, or before the query Value.
  Result<void> FindWarnById(Headers&, std::string_view, bool, Value*) override { return NotImplemented(__func__); }
  Result<void> FindWarnQuery(Headers&, bool, const Value&, Value*) override { return NotImplemented(__func__); }
  Result<void> Get(const URL&, Headers&, Value*) override { return NotImplemented(__func__); }
  // GetLatest, GetQuery, PostLatest and PostQuery take a query Value in place of a URL.
  Result<void> GetLatest(Headers&, const Value&, Value*) override { return NotImplemented(__func__); }
  Result<void> GetQuery(Headers&, const Value&, Value*) override { return NotImplemented(__func__); }
  // GetResp fails like the other …Resp stubs: the test reads its reply as empty.
  ReplyResult GetResp(const URL&, Headers&, Value*) override { return NotImplemented(__func__); }
  Result<void> Patch(const URL&, Headers&, const Data&, Value*) override { return NotImplemented(__func__); }
  ReplyResult PatchResp(const URL&, Headers&, const Data&, Value*) override { return NotImplemented(__func__); }
  Result<void> Post(const URL&, Headers&, const Data&, Value*) override { return NotImplemented(__func__); }
  Result<void> PostLatest(Headers&, const Value&, Value*) override { return NotImplemented(__func__); }
  Result<void> PostQuery(Headers&, const Value&, Value*) override { return NotImplemented(__func__); }
  ReplyResult PostResp(const URL&, Headers&, const Data&, Value*) override { return NotImplemented(__func__); }
  Result<void> Put(const URL&, Headers&, const Data&, Value*) override { return NotImplemented(__func__); }
  ReplyResult PutResp(const URL&, Headers&, const Data&, Value*) override { return NotImplemented(__func__); }
  // The Replace…ById stubs take the new body as Data and discard it. Nothing is stored, so a later
  // Find… on the same id still fails.
  Result<void> ReplaceEventById(Headers&, std::string_view, const Data&, Value*) override {
    return NotImplemented(__func__);
  }
  Result<void> ReplaceExtById(Headers&, std::string_view, std::string_view, const Data&, Value*) override {
    return NotImplemented(__func__);
  }
  Result<void> ReplaceFlowById(Headers&, std::string_view, const Data&, Value*) override {
    return NotImplemented(__func__);
  }
  Result<void> ReplaceFlowTaskById(Headers&, std::string_view, const Data&, Value*) override {
    return NotImplemented(__func__);
  }
  Result<void> ReplaceGatewayById(Headers&, std::string_view, const Data&, Value*) override {
    return NotImplemented(__func__);
  }
  Result<void> ReplaceHandlerById(Headers&, std::string_view, const Data&, Value*) override {
    return NotImplemented(__func__);
  }
  Result<void> ReplaceLogById(Headers&, std::string_view, const Data&, Value*) override {
    return NotImplemented(__func__);
  }
  Result<void> ReplaceModelById(Headers&, std::string_view, const Data&, Value*) override {
    return NotImplemented(__func__);
  }
  Result<void> ReplaceNodeById(Headers&, std::string_view, const Data&, Value*) override {
    return NotImplemented(__func__);
  }
  // ReplaceSettingById takes no id string, only the body, unlike the other Replace stubs.
  Result<void> ReplaceSettingById(Headers&, const Data&, Value*) override { return NotImplemented(__func__); }
  Result<void> ReplaceSystemVariableById(Headers&, std::string_view, const Data&, Value*) override {
    return NotImplemented(__func__);
  }
  Result<void> ReplaceTableById(Headers&, std::string_view, const Data&, Value*) override {
    return NotImplemented(__func__);
  }
  Result<void> ReplaceUserById(Headers&, std::string_view, const Data&, Value*) override {
    return NotImplemented(__func__);
  }
  Result<void> ReplaceWarnById(Headers&, std::string_view, bool, const Data&, Value*) override {
    return NotImplemented(__func__);
  }
  // The Save… stubs create nothing. SaveExt and SaveManyExt add a string_view before the body.
  Result<void> SaveEvent(Headers&, const Data&, Value*) override { return NotImplemented(__func__); }
  Result<void> SaveExt(Headers&, std::string_view, const Data&, Value*) override { return NotImplemented(__func__); }
  Result<void> SaveFlow(Headers&, const Data&, Value*) override { return NotImplemented(__func__); }
  Result<void> SaveFlowTask(Headers&, const Data&, Value*) override { return NotImplemented(__func__); }
  Result<void> SaveGateway(Headers&, const Data&, Value*) override { return NotImplemented(__func__); }
  Result<void> SaveHandler(Headers&, const Data&, Value*) override { return NotImplemented(__func__); }
  Result<void> SaveLog(Headers&, const Data&, Value*) override { return NotImplemented(__func__); }
  Result<void> SaveManyExt(Headers&, std::string_view, const Data&, Value*) override {
    return NotImplemented(__func__);
  }
  Result<void> SaveModel(Headers&, const Data&, Value*) override { return NotImplemented(__func__); }
  Result<void> SaveNode(Headers&, const Data&, Value*) override { return NotImplemented(__func__); }
  Result<void> SaveSetting(Headers&, const Data&, Value*) override { return NotImplemented(__func__); }
  Result<void> SaveSystemVariable(Headers&, const Data&, Value*) override { return NotImplemented(__func__); }
  Result<void> SaveTable(Headers&, const Data&, Value*) override { return NotImplemented(__func__); }
  Result<void> SaveUser(Headers&, const Data&, Value*) override { return NotImplemented(__func__); }
  // SaveWarn puts its bool after the body, while the other Warn stubs put it before the out or
  // body argument, so an override must follow this order.
  Result<void> SaveWarn(Headers&, const Data&, bool, Value*) override { return NotImplemented(__func__); }
  // The Update…ById stubs mirror Replace…ById parameter for parameter and fail the same way.
  Result<void> UpdateEventById(Headers&, std::string_view, const Data&, Value*) override {
    return NotImplemented(__func__);
  }
  Result<void> UpdateExtById(Headers&, std::string_view, std::string_view, const Data&, Value*) override {
    return NotImplemented(__func__);
  }
  Result<void> UpdateFlowById(Headers&, std::string_view, const Data&, Value*) override {
    return NotImplemented(__func__);
  }
  Result<void> UpdateFlowTaskById(Headers&, std::string_view, const Data&, Value*) override {
    return NotImplemented(__func__);
  }
  Result<void> UpdateGatewayById(Headers&, std::string_view, const Data&, Value*) override {
    return NotImplemented(__func__);
  }
  Result<void> UpdateHandlerById(Headers&, std::string_view, const Data&, Value*) override {
    return NotImplemented(__func__);
  }
  Result<void> UpdateLogById(Headers&, std::string_view, const Data&, Value*) override {
    return NotImplemented(__func__);
  }
  // UpdateManyExt is the one stub that takes both a query Value and a Data body.
  Result<void> UpdateManyExt(Headers&, std::string_view, const Value&, const Data&, Value*) override {
    return NotImplemented(__func__);
  }
  Result<void> UpdateModelById(Headers&, std::string_view, const Data&, Value*) override {
    return NotImplemented(__func__);
  }
  Result<void> UpdateNodeById(Headers&, std::string_view, const Data&, Value*) override {
    return NotImplemented(__func__);
  }
  // UpdateSettingById, like ReplaceSettingById, has no id parameter.
  Result<void> UpdateSettingById(Headers&, const Data&, Value*) override { return NotImplemented(__func__); }
  Result<void> UpdateSystemVariableById(Headers&, std::string_view, const Data&, Value*) override {
    return NotImplemented(__func__);
  }
  Result<void> UpdateTableById(Headers&, std::string_view, const Data&, Value*) override {
    return NotImplemented(__func__);
  }
  Result<void> UpdateUserById(Headers&, std::string_view, const Data&, Value*) override {
    return NotImplemented(__func__);
  }
  Result<void> UpdateWarnById(Headers&, std::string_view, bool, const Data&, Value*) override {
    return NotImplemented(__func__);
  }

 protected:
  // "<operation>: not implemented".
  static Error NotImplemented(std::string_view operation);
};

}  // namespace dravik::service::api::testing
