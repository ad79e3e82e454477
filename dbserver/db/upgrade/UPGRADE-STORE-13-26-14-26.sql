-- The object versions already in the full-text index.
execute block as
begin
  if (not exists(select 1 from RDB$RELATIONS where RDB$RELATION_NAME = 'INDEXED_IDS')) then
    execute statement 'create table INDEXED_IDS (
      OBJECT_VERSION T_OBJECT_VERSION_ID not null,
      constraint PK_INDEXED_IDS primary key (OBJECT_VERSION))';
end^
alter table INFO alter VERSION_OF_TABLES set default '14'^
alter table INFO alter VERSION_OF_PROCEDURES set default '26'^
