#pragma once
// Bases for connection and listener wrappers. Each forwards every call to the
// inner object, including what the event loops ask (PollFd, HasBuffered, Drained,
// WaitReadable, ReadAvailable, WriteFinal; AcceptOnLoops for listeners): a wrapper
// that missed one would have its connections closed at their first park, or its
// listener accepted on one blocking thread.
//
// A wrapper that changes the bytes overrides every call that moves them: on the
// reading side Read, ReadAvailable, HasBuffered, Drained and WaitReadable; on the
// writing side Write, WriteV, WriteFinal, SendFile and SendFileNoWait.

#include <memory>

#include "platform/net/conn.h"

namespace net {

class ConnWrapper : public Conn {
 public:
  explicit ConnWrapper(std::shared_ptr<Conn> inner) : inner_(std::move(inner)) {}

  const std::shared_ptr<Conn>& Inner() const { return inner_; }

  Result<size_t> Read(char* buf, size_t len) override { return inner_->Read(buf, len); }
  Result<size_t> Write(const char* buf, size_t len) override { return inner_->Write(buf, len); }
  Result<size_t> WriteV(const std::string_view* bufs, size_t count) override { return inner_->WriteV(bufs, count); }
  Result<size_t> WriteFinal(const std::string_view* bufs, size_t count) override {
    return inner_->WriteFinal(bufs, count);
  }
  Error Close() override { return inner_->Close(); }
  Error CloseWrite() override { return inner_->CloseWrite(); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetDeadline(Deadline t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(Deadline t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(Deadline t) override { return inner_->SetWriteDeadline(t); }
  int PollFd() const override { return inner_->PollFd(); }
  bool HasBuffered() const override { return inner_->HasBuffered(); }
  Error WaitReadable() override { return inner_->WaitReadable(); }
  Result<size_t> ReadAvailable(char* buf, size_t len) override { return inner_->ReadAvailable(buf, len); }
  bool Drained() const override { return inner_->Drained(); }
  bool DuplexOnFibers() const override { return inner_->DuplexOnFibers(); }
  Result<size_t> SendFile(int fd, int64_t offset, size_t len) override { return inner_->SendFile(fd, offset, len); }
  Result<size_t> SendFileNoWait(int fd, int64_t offset, size_t len) override {
    return inner_->SendFileNoWait(fd, offset, len);
  }

 protected:
  std::shared_ptr<Conn> inner_;
};

class ListenerWrapper : public Listener {
 public:
  explicit ListenerWrapper(std::shared_ptr<Listener> inner) : inner_(std::move(inner)) {}

  const std::shared_ptr<Listener>& Inner() const { return inner_; }

  // The inner listener's next connection, through WrapConn.
  Result<std::shared_ptr<Conn>> Accept() override;
  Error Close() override { return inner_->Close(); }
  ::net::Addr Addr() const override { return inner_->Addr(); }
  Error SetDeadline(Deadline t) override { return inner_->SetDeadline(t); }
  // The inner listener accepts on the loops; each connection goes through
  // WrapConn on the loop thread that accepted it.
  Error AcceptOnLoops(const context::Context& ctx, const ConnHandler& on_conn) override;

 protected:
  // What this wrapper makes of an accepted connection (the same on both paths);
  // null drops it (the wrapper has closed it). May block: on a loop the
  // blocking hands the loop off.
  virtual std::shared_ptr<Conn> WrapConn(std::shared_ptr<Conn> c) { return c; }

  std::shared_ptr<Listener> inner_;
};

}  // namespace net
