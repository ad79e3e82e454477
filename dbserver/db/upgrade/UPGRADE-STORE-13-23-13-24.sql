-- Copies leave out the rights and the synchronization versions.
create or alter procedure COPY_PROPERTIES (SOURCE_VERSION T_OBJECT_VERSION_ID, DEST_VERSION T_OBJECT_VERSION_ID)
as
declare variable delivery_time T_NUMBER;
declare variable changed bigint;
begin
  insert into PROPERTY (OBJECT_VERSION, PROP_ID, MV_INDEX, PROP_TYPE, FLAGS,
                        NUMBER, REAL_NUMBER, STRING, LONG_STRING, BINARY, LONG_BINARY)
    select :DEST_VERSION, PROP_ID, MV_INDEX, PROP_TYPE, null,
           NUMBER, REAL_NUMBER, STRING, LONG_STRING, BINARY, LONG_BINARY
      from PROPERTY
      where OBJECT_VERSION = :SOURCE_VERSION and bin_and(FLAGS, 2) = 0
        and PROP_ID not in (0xAF00 - 0x10000, 0xAF02 - 0x10000, 0xAF03 - 0x10000, 0xAF04 - 0x10000,
                            0xAF05 - 0x10000, 0xAF06 - 0x10000, 0xAF0A - 0x10000, 0xAF0D - 0x10000);
  select DELIVERY_TIME from OBJECT where OBJECT_VERSION = :SOURCE_VERSION into :delivery_time;
  update OBJECT set DELIVERY_TIME = :delivery_time where OBJECT_VERSION = :DEST_VERSION;
  execute procedure MARK_OBJECT_PROPERTY_CHANGED(:DEST_VERSION, 'F') returning_values :changed;
end^
alter table INFO alter VERSION_OF_TABLES set default '13'^
alter table INFO alter VERSION_OF_PROCEDURES set default '24'^
