-- Store flags: a column the store list keeps per store.
execute block as
begin
  if (not exists(select 1 from RDB$RELATION_FIELDS
                 where RDB$RELATION_NAME = 'STORES' and RDB$FIELD_NAME = 'STORE_FLAGS')) then
    execute statement 'alter table STORES add STORE_FLAGS integer';
end^
alter table COMMON_INFO alter VERSION_OF_TABLES set default '5'^
