-- Aging of message bodies.
create or alter procedure REM_MSG_BODY_DUE_AGING (MESSAGE_VERSION T_OBJECT_VERSION_ID)
as
declare variable changed bigint;
begin
  update PROPERTY set STRING = substring(STRING from 1 for 128)
    where OBJECT_VERSION = :MESSAGE_VERSION and PROP_ID = 0x1000 and MV_INDEX = 0;
  delete from PROPERTY where OBJECT_VERSION = :MESSAGE_VERSION and PROP_ID in (0x1013, 0x1009);
  update or insert into PROPERTY (OBJECT_VERSION, PROP_ID, MV_INDEX, PROP_TYPE, FLAGS,
                                  NUMBER, REAL_NUMBER, STRING, LONG_STRING, BINARY, LONG_BINARY)
    values (:MESSAGE_VERSION, 0xAF04 - 0x10000, 0, 3, 0, 0, null, null, null, null, null)
    matching (OBJECT_VERSION, PROP_ID, MV_INDEX);
  update or insert into PROPERTY (OBJECT_VERSION, PROP_ID, MV_INDEX, PROP_TYPE, FLAGS,
                                  NUMBER, REAL_NUMBER, STRING, LONG_STRING, BINARY, LONG_BINARY)
    values (:MESSAGE_VERSION, 0xAF0F - 0x10000, 0, 3, 0, 1, null, null, null, null, null)
    matching (OBJECT_VERSION, PROP_ID, MV_INDEX);
  execute procedure DETACH_MESSAGE_SUBOBJECTS(:MESSAGE_VERSION);
end^
alter table INFO alter VERSION_OF_TABLES set default '14'^
alter table INFO alter VERSION_OF_PROCEDURES set default '27'^
