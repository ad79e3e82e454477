/* Assertions for the checks of the store procedures; a failed one raises
   EX_TEST naming what differed. */

set term ^ ;

create procedure CHECK_TRUE (WHAT varchar(200) character set utf8, CONDITION boolean)
as
begin
  if (CONDITION is not true) then
    exception EX_TEST 'check failed: ' || WHAT;
end^

create procedure CHECK_NUMBER (WHAT varchar(200) character set utf8, ACTUAL bigint, EXPECTED bigint)
as
begin
  if (ACTUAL is distinct from EXPECTED) then
    exception EX_TEST 'check failed: ' || WHAT || ' is ' || coalesce(ACTUAL, 'null') || ', expected '
                      || coalesce(EXPECTED, 'null');
end^

create procedure CHECK_TEXT (
  WHAT varchar(200) character set utf8,
  ACTUAL varchar(8000) character set utf8,
  EXPECTED varchar(8000) character set utf8)
as
begin
  if (ACTUAL is distinct from EXPECTED) then
    exception EX_TEST 'check failed: ' || WHAT || ' is ' || coalesce('"' || left(ACTUAL, 100) || '"', 'null')
                      || ', expected ' || coalesce('"' || left(EXPECTED, 100) || '"', 'null');
end^

create procedure CHECK_BYTES (
  WHAT varchar(200) character set utf8,
  ACTUAL varchar(1100) character set octets,
  EXPECTED varchar(1100) character set octets)
as
begin
  if (ACTUAL is distinct from EXPECTED) then
    exception EX_TEST 'check failed: ' || WHAT || ' differs (' || coalesce(octet_length(ACTUAL), 'null')
                      || ' bytes, expected ' || coalesce(octet_length(EXPECTED), 'null') || ')';
end^

set term ; ^
