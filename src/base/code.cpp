/*
 * Builds the table of storage outcomes once and binds the global reference to it.
 */
#include "base/code.hpp"

namespace logcollector {
namespace {

const ResultCodeTable& BuildTable() {
  // Filled by position, so the rows must keep the order of ResultCodeTable's fields: the tenth
  // row, "107", becomes NotFound.
  static const ResultCodeTable table{
      CommonResult{"000", "성공", {}},
      Failed("001", "잘못된 매개변수입니다."),
      Failed("100", "DB 접속에 실패 했습니다."),
      Failed("101", "중복 데이터가 존재합니다."),
      Failed("102", "데이터 조회 시 오류가 발생했습니다."),
      Failed("103", "검색 결과 매핑 과정에 오류가 발생했습니다."),
      Failed("104", "데이터 저장에 실패했습니다."),
      Failed("105", "데이터 갯수 조회 오류"),
      Failed("106", "데이터 업데이트 오류"),
      Failed("107", "찾을 수 없습니다."),
      Failed("108", "데이터 삭제에 실패했습니다."),
      Failed("999", "알 수 없는 오류가 발생했습니다."),
  };
  return table;
}

}  // namespace

const ResultCodeTable& ResultCodes = BuildTable();

}  // namespace logcollector
