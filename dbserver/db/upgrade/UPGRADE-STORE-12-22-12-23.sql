-- Embedded messages get PR_SEARCH_KEY equal to their record key.
create or alter procedure CREATE_INITIAL_MESSAGE_PROPS (
  OBJECT_ID T_OBJECT_ID,
  NEW_OBJECT_VERSION T_OBJECT_VERSION_ID,
  OBJECT_TYPE T_OBJECT_TYPE)
returns (CREATION_TIME T_NUMBER)
as
begin
  CREATION_TIME = GETFILETIMENOW();
  if (OBJECT_TYPE <> 'em') then
  begin
    execute procedure CREATE_NUMERIC_PROPERTY(:NEW_OBJECT_VERSION, 0x0E17, 0x0003, 0, 0);
    execute procedure CREATE_NUMERIC_PROPERTY(:NEW_OBJECT_VERSION, 0x0E08, 0x0003, 0, 0);
  end
  execute procedure CREATE_NUMERIC_PROPERTY(:NEW_OBJECT_VERSION, 0x0E07, 0x0003, 0,
                                            iif(:OBJECT_TYPE = 'am', 64, 0));
  execute procedure CREATE_NUMERIC_PROPERTY(:NEW_OBJECT_VERSION, 0x0E1B, 0x000B, 0, 0);
  execute procedure CREATE_NUMERIC_PROPERTY(:NEW_OBJECT_VERSION, 0x3007, 0x0040, 0, :CREATION_TIME);
  execute procedure CREATE_NUMERIC_PROPERTY(:NEW_OBJECT_VERSION, 0x3008, 0x0040, 0, :CREATION_TIME);
  if (OBJECT_TYPE = 'em') then
    execute procedure CREATE_BINARY_PROPERTY(:NEW_OBJECT_VERSION, 0x300B, 0x0102, 0, :OBJECT_ID);
  execute procedure CREATE_STRING_PROPERTY(:NEW_OBJECT_VERSION, 0x0E04, 0x001F, 0, '');
  execute procedure CREATE_STRING_PROPERTY(:NEW_OBJECT_VERSION, 0x0E03, 0x001F, 0, '');
  execute procedure CREATE_STRING_PROPERTY(:NEW_OBJECT_VERSION, 0x0E02, 0x001F, 0, '');
  execute procedure CREATE_STRING_PROPERTY(:NEW_OBJECT_VERSION, 0x001A, 0x001F, 0, 'IPM');
end^
alter table INFO alter VERSION_OF_TABLES set default '12'^
alter table INFO alter VERSION_OF_PROCEDURES set default '23'^
