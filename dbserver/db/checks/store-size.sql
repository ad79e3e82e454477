/* A message whose attachments hold more than 2 GiB: its size is counted in
   64 bits, and the 32-bit size that MAPI reads stays at its largest value
   instead of overflowing. 2049 attachments of 1 MiB each. */

set term ^ ;

execute block
as
declare v bigint;
declare attach bigint;
declare attach_number bigint;
declare creation_time bigint;
declare chunk varchar(16384) character set octets;
declare data blob sub_type 0;
declare i integer;
begin
  execute procedure CREATE_SHADOW_MESSAGE(x'000000000000000000000000000000B1', x'000000000000000000000000000000A1', 'me')
    returning_values :v, :creation_time;
  update OBJECT set IS_VISIBLE = 'T' where OBJECT_VERSION = :v;
  execute procedure CREATE_SHADOW_ATTACH(x'000000000000000000000000000000C1', x'000000000000000000000000000000B1')
    returning_values :attach, :attach_number;
  chunk = lpad('', 16384, 'x');
  data = chunk;
  i = 1;
  while (i < 64) do
  begin
    data = data || chunk;
    i = i + 1;
  end
  execute procedure CREATE_LONG_BINARY_PROPERTY(:attach, 0x3701, 0x102, 0, :data);
  execute procedure ATTACH_MESSAGE_SUBOBJECT(:v, :attach);
end^

execute block
as
declare v bigint;
declare attach bigint;
declare copy_version bigint;
declare i integer;
begin
  execute procedure GET_OBJECT_VISIBLE_VERSION(x'000000000000000000000000000000B1') returning_values :v;
  select OBJECT_VERSION from OBJECT where ID = x'000000000000000000000000000000C1' into :attach;
  i = 1;
  while (i < 2049) do
  begin
    copy_version = gen_id(GEN_OBJECT_VERSION, 1);
    insert into OBJECT (OBJECT_VERSION, ID, OBJECT_TYPE, PARENT_VERSION, IS_VISIBLE)
      values (:copy_version, CREATE_GUID(), 'at', :v, 'T');
    insert into PROPERTY (OBJECT_VERSION, PROP_ID, MV_INDEX, PROP_TYPE, FLAGS, LONG_BINARY)
      select :copy_version, PROP_ID, MV_INDEX, PROP_TYPE, FLAGS, LONG_BINARY from PROPERTY
        where OBJECT_VERSION = :attach and PROP_ID = 0x3701;
    i = i + 1;
  end
end^
commit^

execute block
as
declare v bigint;
declare size bigint;
begin
  execute procedure GET_OBJECT_VISIBLE_VERSION(x'000000000000000000000000000000B1') returning_values :v;
  execute procedure GET_OBJECT_SIZE(:v) returning_values :size;
  execute procedure CHECK_NUMBER('size of 2049 MiB', size, 2049 * 1048576);
  execute procedure CHECK_NUMBER('message size for MAPI', (select VAL from COMPUTED_GET_MESSAGE_SIZE(:v)), 2147483647);
  execute procedure CHECK_NUMBER('attachment size for MAPI', (select VAL from COMPUTED_GET_ATTACH_SIZE(:v)), 2147483647);
end^

set term ; ^
