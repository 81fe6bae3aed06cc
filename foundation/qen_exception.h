// The general exception class and the helpers every unit raises with.
//
// Every unit declares its own classes with QEN_DECLARE_EXCEPTION; a class
// reports its own name through ClassName() so that thread loops can log
// "<class>: <message>". A method that can fail and wants its name in the
// chain catches, prepends and re-raises (the dynamic type is kept):
//
//   try { ... } catch (...) { ReRaise(u"TZAVServNetwork.AcquareTX: "); }
#pragma once

#include <exception>
#include <string>
#include <string_view>

class Exception : public std::exception {
 public:
  explicit Exception(std::u16string message);
  explicit Exception(std::string_view utf8Message);
  explicit Exception(const char *utf8Message) : Exception(std::string_view(utf8Message)) {}
  ~Exception() override = default;

  const char *what() const noexcept override { return f_What.c_str(); }
  const std::u16string &Message() const noexcept { return f_Message; }
  virtual const char *ClassName() const noexcept { return "Exception"; }

  void SetMessage(std::u16string message);
  void Prepend(std::u16string_view prefix);

 private:
  std::u16string f_Message;
  std::string f_What; // UTF-8 copy of f_Message for what()
};

#define QEN_DECLARE_EXCEPTION(Name, Base)                                     \
  class Name : public Base {                                                  \
   public:                                                                    \
    using Base::Base;                                                         \
    const char *ClassName() const noexcept override { return #Name; }         \
  }

// Raised where the run-time library reports an allocation failure.
QEN_DECLARE_EXCEPTION(EOutOfMemory, Exception);

// Call inside a catch block only: re-raises the exception being handled with
// Prefix in front of its message. A project exception keeps its class; an
// allocation failure becomes EOutOfMemory; any other std::exception becomes
// a plain Exception with its what() text.
[[noreturn]] void ReRaise(std::u16string_view prefix);

// "<class>: <message>" of the exception being handled (call in a catch block).
std::u16string CurrentExceptionText();

// The system's text for an errno value (strerror_r), as UTF-8 bytes and as text.
std::string SysErrorMessageA(int err);
std::u16string SysErrorMessageU(int err);
