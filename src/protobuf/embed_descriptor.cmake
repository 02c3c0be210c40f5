cmake_minimum_required(VERSION 3.25)
# Turns the FileDescriptorSet that protoc wrote (IN) into a C++ source (OUT)
# holding the serialized FileDescriptorProto of its single file.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR total "${hexlen} / 2")
string(SUBSTRING "${hex}" 0 2 tag)
if(NOT tag STREQUAL "0a")
  message(FATAL_ERROR "unexpected descriptor set layout in ${IN}")
endif()
# The length varint of the first (and only) file.
set(len 0)
set(shift 1)
set(pos 2)
while(TRUE)
  string(SUBSTRING "${hex}" ${pos} 2 b)
  math(EXPR v "0x${b}")
  math(EXPR len "${len} + (${v} % 128) * ${shift}")
  math(EXPR shift "${shift} * 128")
  math(EXPR pos "${pos} + 2")
  if(v LESS 128)
    break()
  endif()
endwhile()
math(EXPR start "${pos} / 2")
math(EXPR rest "${total} - ${start}")
if(NOT rest EQUAL len)
  message(FATAL_ERROR "descriptor set of ${IN} holds more than one file")
endif()
string(SUBSTRING "${hex}" ${pos} -1 body)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${body}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n" body "${body}")
file(WRITE ${OUT} "// Generated from torvan_go.proto by protoc at build time.\n"
  "#include \"protobuf/descriptor.h\"\n\n"
  "namespace torvan::protobuf {\n\n"
  "const unsigned char kTorvanGoDescriptorData[] = {\n${body}\n};\n"
  "const size_t kTorvanGoDescriptorSize = ${len};\n\n"
  "}  // namespace torvan::protobuf\n")
